// A label: a line of text at a fixed place on its form.
#pragma once

#include "platform/forms/Controls.h"

class TForm;

class TLabel : public TControl {
public:
  // A label owned by a form is shown on that form.
  explicit TLabel(TComponent* AOwner);

  TForm* Parent() const { return FParent; }

  // When set, the label takes the size its caption needs (where the backend
  // can measure text); when clear, Width and Height stay as stored.
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool Value);

private:
  TForm* FParent = nullptr;
  bool FAutoSize = true;
};
