// Reading a device's SOAP answers: the XML is read by the system's own reader
// (libxml2's xmlReader on Linux, XmlLite on Windows) into a small tree, and
// the few values snapshot discovery needs are taken from that tree by
// namespace and local name, never by prefix (devices choose their own).
//
// The bytes come from the network, so the reader is bounded: an answer longer
// than MaxOnvifAnswerBytes or nested deeper than MaxOnvifElementDepth is
// refused, and a document type declaration (the road to entity expansion) is
// refused before anything in it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/SysUtils.h"

// The namespaces the answers are matched on.
inline constexpr const char* SoapEnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* OnvifDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* OnvifMediaNamespace = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* OnvifMedia2Namespace = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr const char* OnvifSchemaNamespace = "http://www.onvif.org/ver10/schema";

// Bytes that are not a readable answer: not well-formed XML, too large, too
// deep, a document type, or not a SOAP envelope with a body.
class EOnvifAnswerInvalid : public Exception {
public:
  using Exception::Exception;
};

// One element: its namespace URI and local name, its attributes by local
// name (namespace declarations left out), its own character data joined, and
// its child elements in document order.
struct TXmlElement {
  std::string Namespace;
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::string Text;
  std::vector<TXmlElement> Children;

  bool Is(std::string_view ANamespace, std::string_view AName) const {
    return Namespace == ANamespace && Name == AName;
  }
  // The first child with this namespace and local name, or null.
  const TXmlElement* Child(std::string_view ANamespace, std::string_view AName) const;
  // The child at the end of a path of local names in one namespace, or null.
  const TXmlElement* Path(std::string_view ANamespace,
                          std::initializer_list<std::string_view> ANames) const;
  // The attribute's value by local name; empty when absent.
  std::string Attribute(std::string_view AName) const;
  // Text without the blanks and line ends around it.
  std::string TrimmedText() const;
};

// The root element of a whole document. Raises EOnvifAnswerInvalid.
TXmlElement ReadXmlDocument(std::string_view ABytes);

// A SOAP 1.2 answer: either the first element of its Body, or a Fault with
// its code, subcode (local part, "NotAuthorized") and reason text.
struct TOnvifAnswer {
  bool Fault = false;
  std::string FaultCode;
  std::string FaultSubcode;
  std::string FaultReason;
  TXmlElement Response;

  // "reason (Subcode)", or the code alone when the device gave no words.
  std::string FaultText() const;
};

// Raises EOnvifAnswerInvalid when ABytes are not a SOAP envelope with a body
// that holds an element.
TOnvifAnswer ReadOnvifAnswer(std::string_view ABytes);

// GetSystemDateAndTimeResponse: the device's clock as seconds since
// 1970-01-01 UTC. Its UTCDateTime when given; otherwise its LocalDateTime
// taken back to UTC by the standard offset of its POSIX TZ text. False when
// neither can be read.
bool ReadDeviceClock(const TXmlElement& AResponse, int64_t& AUnixSeconds);

struct TOnvifService {
  std::string Namespace;
  std::string XAddr;
};
// GetServicesResponse: every Service with its namespace and address.
std::vector<TOnvifService> ReadServices(const TXmlElement& AResponse);
// GetCapabilitiesResponse: Capabilities/Media/XAddr, or empty.
std::string ReadMediaXAddr(const TXmlElement& AResponse);
// GetProfilesResponse (media or media2): the token of every profile, in order.
std::vector<std::string> ReadProfileTokens(const TXmlElement& AResponse);
// GetSnapshotUriResponse: MediaUri/Uri (media) or Uri (media2); empty when absent.
std::string ReadSnapshotUri(const TXmlElement& AResponse);
