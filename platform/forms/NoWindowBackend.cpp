// Builds without Qt have the headless backend only.
#include "platform/forms/Backend.h"

std::unique_ptr<forms_detail::TBackend> forms_detail::CreateWindowBackend() {
  return nullptr;
}

bool forms_detail::WindowBackendBuilt() {
  return false;
}
