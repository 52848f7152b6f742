/*
 * Turns one SOAP request into a status code and an XML body, keeping nothing between calls. Answer
 * parses the body, checks that the request belongs to the service at that path, answers the clock
 * query without a login, checks the login token for the rest, and then picks the response by the
 * request element's name. The tree helpers accept null nodes, so lookups can be chained and a
 * missing element ends as null or empty text. Responses are joined as strings and wrapped by
 * Envelope, which declares the prefixes they use.
 */
#include "tools/camsim/OnvifDevice.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include "tools/camsim/CamsimLimits.h"

namespace {

const char* const SoapNs = "http://www.w3.org/2003/05/soap-envelope";
const char* const DeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const char* const MediaNs = "http://www.onvif.org/ver10/media/wsdl";
const char* const Media2Ns = "http://www.onvif.org/ver20/media/wsdl";
const char* const WsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char* const WsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// GetProfiles hands this token out and GetSnapshotUri demands it back, so both must use the same
// constant.
const char* const ProfileToken = "camsim_main";

// Compares the namespace by its URI, so the client may choose its own prefixes. An element without
// a namespace does not match.
bool Is(const xmlNode* Node, const char* Ns, const char* Name) {
  return Node != nullptr && Node->type == XML_ELEMENT_NODE && Node->ns != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(Node->ns->href), Ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(Node->name), Name) == 0;
}

// Skips the text nodes that indentation leaves between elements, and comments too.
const xmlNode* FirstElement(const xmlNode* Parent) {
  for (const xmlNode* C = Parent == nullptr ? nullptr : Parent->children; C; C = C->next)
    if (C->type == XML_ELEMENT_NODE)
      return C;
  return nullptr;
}

// Looks at direct children only and returns the first match. A null Parent gives null, which lets
// Answer nest these calls without a test at each level.
const xmlNode* Child(const xmlNode* Parent, const char* Ns, const char* Name) {
  for (const xmlNode* C = Parent == nullptr ? nullptr : Parent->children; C; C = C->next)
    if (Is(C, Ns, Name))
      return C;
  return nullptr;
}

std::string Content(const xmlNode* Node) {
  if (Node == nullptr)
    return {};
  // libxml2 returns a copy that the caller must free; Out takes its own copy first.
  xmlChar* Text = xmlNodeGetContent(Node);
  std::string Out = Text ? reinterpret_cast<const char*>(Text) : "";
  xmlFree(Text);
  // Drops the line breaks and indentation of a pretty-printed element, which would otherwise spoil
  // the comparisons with the user, token and digest.
  const size_t B = Out.find_first_not_of(" \t\r\n");
  return B == std::string::npos ? "" : Out.substr(B, Out.find_last_not_of(" \t\r\n") - B + 1);
}

std::string Attribute(const xmlNode* Node, const char* Name) {
  xmlChar* V = Node == nullptr ? nullptr : xmlGetProp(Node, reinterpret_cast<const xmlChar*>(Name));
  std::string Out = V ? reinterpret_cast<const char*>(V) : "";
  xmlFree(V);
  return Out;
}

// Each source character is replaced once, so the ampersand of an entity is not escaped again:
// "a&b<c" becomes "a&amp;b&lt;c".
std::string Escaped(const std::string& S) {
  std::string Out;
  for (char C : S)
    Out += C == '&'   ? "&amp;"
           : C == '<' ? "&lt;"
           : C == '>' ? "&gt;"
           : C == '"' ? "&quot;"
                      : std::string(1, C);
  return Out;
}

std::string Base64(const std::string& Raw) {
  // EVP_EncodeBlock writes a closing NUL that needs room but is not part of the result. A 20-byte
  // SHA-1 gives 28 characters in a 29-byte buffer, and the resize below drops the last one.
  std::string Out(4 * ((Raw.size() + 2) / 3) + 1, '\0');
  const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(Raw.data()),
                                static_cast<int>(Raw.size()));
  Out.resize(static_cast<size_t>(N));
  return Out;
}

bool Unbase64(const std::string& Text, std::string& Raw) {
  if (Text.empty() || Text.size() % 4 != 0)
    return false;
  Raw.assign(Text.size() / 4 * 3 + 1, '\0');
  const int N = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Raw.data()),
                                reinterpret_cast<const unsigned char*>(Text.data()),
                                static_cast<int>(Text.size()));
  if (N < 0)
    return false;
  size_t Pad = 0;
  for (size_t i = Text.size(); i > 0 && Text[i - 1] == '='; --i)
    ++Pad;
  Raw.resize(static_cast<size_t>(N) - Pad);
  return true;
}

// Returns the 20 raw bytes, not hex: the password digest is the Base64 form of these bytes.
std::string Sha1(const std::string& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest(Data.data(), Data.size(), Out, &Length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(Out), Length);
}

// "2025-12-15T14:00:00Z", fractions allowed; seconds since 1970, or -1.
int64_t ParseCreated(const std::string& Text) {
  tm T{};
  char Rest[32] = {};
  // The last conversion takes what follows the seconds, so seven are needed even when that is a
  // single "Z". A time without a zone mark fails here.
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &T.tm_year, &T.tm_mon, &T.tm_mday,
                  &T.tm_hour, &T.tm_min, &T.tm_sec, Rest) != 7)
    return -1;
  const std::string Tail = Rest;
  // The shortest fraction is one digit, as in ".5Z". It is dropped, so the result is in whole
  // seconds.
  if (Tail != "Z" && !(Tail.size() >= 3 && Tail[0] == '.' && Tail.back() == 'Z'))
    return -1;
  // tm counts years from 1900 and months from 0: 2025-12 is stored as 125 and 11. timegm reads the
  // fields as UTC, whatever the time zone of the machine.
  T.tm_year -= 1900;
  T.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&T));
}

// Body goes in as it is, so text from outside must pass through Escaped before it gets here.
std::string Envelope(const std::string& Body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<env:Envelope xmlns:env=\"") +
         SoapNs + "\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"" + DeviceNs +
         "\" xmlns:trt=\"" + MediaNs + "\" xmlns:tr2=\"" + Media2Ns +
         "\" xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>" + Body +
         "</env:Body></env:Envelope>\n";
}

// Kind is a fault code of SOAP itself, Subcode one of ONVIF's. Only Reason is escaped, because it
// can hold a name taken from the request; the other two must be plain literals.
TOnvifReply Fault(int Code, const char* Kind, const char* Subcode, const std::string& Reason) {
  return {Code, Envelope(std::string("<env:Fault><env:Code><env:Value>env:") + Kind +
                         "</env:Value><env:Subcode><env:Value>ter:" + Subcode +
                         "</env:Value></env:Subcode></env:Code><env:Reason><env:Text "
                         "xml:lang=\"en\">" +
                         Escaped(Reason) + "</env:Text></env:Reason></env:Fault>")};
}

// Name makes both the opening and the closing tag. The offsets of tm are added back, so 125 and 11
// print as 2025 and 12.
std::string DateTime(const char* Name, const tm& T) {
  char Text[512];
  std::snprintf(Text, sizeof Text,
                "<tt:%s><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d"
                "</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
                "<tt:Day>%d</tt:Day></tt:Date></tt:%s>",
                Name, T.tm_hour, T.tm_min, T.tm_sec, T.tm_year + 1900, T.tm_mon + 1, T.tm_mday,
                Name);
  return Text;
}

// Frees the tree on each way out of Answer. The node pointers taken from it are valid only while
// this object lives.
struct TDocument {
  xmlDoc* Doc = nullptr;
  ~TDocument() {
    if (Doc != nullptr)
      xmlFreeDoc(Doc);
  }
};

} // namespace

bool TOnvifDevice::IsServicePath(const std::string& Path) {
  return Path == CamsimLimits::OnvifDevicePath || Path == CamsimLimits::OnvifMediaPath ||
         Path == CamsimLimits::OnvifMedia2Path;
}

TOnvifReply TOnvifDevice::Answer(const std::string& Path, const std::string& Host,
                                 const std::string& Body) const {
  TDocument Parsed;
  // Malformed XML gives a null document, which the next test turns into a fault. The options keep
  // the parser off the network and stop it from printing errors.
  Parsed.Doc = xmlReadMemory(Body.data(), static_cast<int>(Body.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const xmlNode* Root = Parsed.Doc ? xmlDocGetRootElement(Parsed.Doc) : nullptr;
  if (!Is(Root, SoapNs, "Envelope"))
    return Fault(400, "Sender", "WellFormed", "Not a SOAP 1.2 envelope");
  // Only the first element of the Body counts as the request. A missing Body and an empty one both
  // end as null here.
  const xmlNode* Request = FirstElement(Child(Root, SoapNs, "Body"));
  if (Request == nullptr)
    return Fault(400, "Sender", "WellFormed", "No request in the body");
  const std::string Ns = Request->ns ? reinterpret_cast<const char*>(Request->ns->href) : "";
  const std::string Action = reinterpret_cast<const char*>(Request->name);
  // A path that is neither of the first two counts as the second media service, so callers must
  // ask IsServicePath first.
  const std::string Want = Path == CamsimLimits::OnvifDevicePath  ? DeviceNs
                           : Path == CamsimLimits::OnvifMediaPath ? MediaNs
                                                                  : Media2Ns;
  if (Ns != Want)
    return Fault(400, "Sender", "ActionNotSupported", "The service does not know " + Action);

  // The one clock for both the date answer and the time stamp check. At real time 1000 with an
  // offset of 3600, a token has to be stamped near 4600.
  const time_t DeviceNow = static_cast<time_t>(time(nullptr) + Options.ClockOffsetSecs);
  // Stands before the login check so that a client can learn the device's clock before it has to
  // stamp a token.
  if (Action == "GetSystemDateAndTime") {
    // Local time repeats the UTC fields, in keeping with the UTC0 zone in the answer.
    tm Utc{};
    gmtime_r(&DeviceNow, &Utc);
    return {200, Envelope("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                          "<tt:DateTimeType>Manual</tt:DateTimeType>"
                          "<tt:DaylightSavings>false</tt:DaylightSavings>"
                          "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>" +
                          DateTime("UTCDateTime", Utc) + DateTime("LocalDateTime", Utc) +
                          "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")};
  }

  // Every other call needs the login: the digest over the token's own nonce
  // and time stamp, and a time stamp near the device's clock.
  if (!Options.User.empty()) {
    const xmlNode* Token =
        Child(Child(Child(Root, SoapNs, "Header"), WsseNs, "Security"), WsseNs, "UsernameToken");
    const xmlNode* Password = Child(Token, WsseNs, "Password");
    const std::string Created = Content(Child(Token, WsuNs, "Created"));
    std::string Nonce;
    const bool Digest = Attribute(Password, "Type").ends_with("#PasswordDigest");
    const int64_t Stamp = ParseCreated(Created);
    // The order matters: Unbase64 fills Nonce, which the digest comparison then uses as raw bytes,
    // not as the Base64 text sent. A time that could not be read is -1 and fails too. Each cause
    // gives the same fault, so the client is not told which part was wrong.
    if (Token == nullptr || Content(Child(Token, WsseNs, "Username")) != Options.User || !Digest ||
        !Unbase64(Content(Child(Token, WsseNs, "Nonce")), Nonce) || Stamp < 0 ||
        Content(Password) != Base64(Sha1(Nonce + Created + Options.Password)) ||
        Stamp > DeviceNow + CamsimLimits::OnvifCreatedToleranceSecs ||
        Stamp < DeviceNow - CamsimLimits::OnvifCreatedToleranceSecs)
      return Fault(400, "Sender", "NotAuthorized", "Sender not Authorized");
  }

  const std::string Scheme = Options.Tls ? "https://" : "http://";
  if (Action == "GetServices") {
    std::string Services;
    // The addresses repeat the host the client used, so it can reach the services the same way it
    // came.
    for (auto [N, P] : {std::pair{DeviceNs, CamsimLimits::OnvifDevicePath},
                        std::pair{MediaNs, CamsimLimits::OnvifMediaPath},
                        std::pair{Media2Ns, CamsimLimits::OnvifMedia2Path}})
      Services += std::string("<tds:Service><tds:Namespace>") + N + "</tds:Namespace><tds:XAddr>" +
                  Escaped(Scheme + Host + P) +
                  "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor>"
                  "</tds:Version></tds:Service>";
    return {200, Envelope("<tds:GetServicesResponse>" + Services + "</tds:GetServicesResponse>")};
  }
  if (Action == "GetCapabilities")
    return {200,
            Envelope("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" +
                     Escaped(Scheme + Host + CamsimLimits::OnvifMediaPath) +
                     "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>")};
  // For the device namespace this gives "tr2", but the two branches that use it leave that
  // namespace out.
  const std::string P = Ns == MediaNs ? "trt" : "tr2";
  if (Action == "GetProfiles" && Ns != DeviceNs)
    return {200, Envelope("<" + P + ":GetProfilesResponse><" + P + ":Profiles token=\"" +
                          ProfileToken + "\" fixed=\"true\"><tt:Name>main</tt:Name></" + P +
                          ":Profiles></" + P + ":GetProfilesResponse>")};
  if (Action == "GetSnapshotUri" && Ns != DeviceNs) {
    // The token must be in the namespace of the request itself. A missing one reads as empty and
    // is refused like a wrong one.
    if (Content(Child(Request, Ns.c_str(), "ProfileToken")) != ProfileToken)
      return Fault(400, "Sender", "InvalidArgVal", "The requested profile token does not exist");
    // The target can have a query with several parameters, and its ampersands must be escaped in
    // XML.
    const std::string Uri = Escaped(Scheme + Host + Options.SnapshotTarget);
    // The first media service wraps the address in a MediaUri with its validity; the second
    // returns the bare address.
    return {200, Envelope("<" + P + ":GetSnapshotUriResponse>" +
                          (Ns == MediaNs ? "<trt:MediaUri><tt:Uri>" + Uri +
                                               "</tt:Uri><tt:InvalidAfterConnect>false"
                                               "</tt:InvalidAfterConnect><tt:InvalidAfterReboot>"
                                               "false</tt:InvalidAfterReboot><tt:Timeout>PT0S"
                                               "</tt:Timeout></trt:MediaUri>"
                                         : "<tr2:Uri>" + Uri + "</tr2:Uri>") +
                          "</" + P + ":GetSnapshotUriResponse>")};
  }
  // Reached when the namespace fits the path but the action is not handled above. That is why it
  // is a Receiver fault and not the Sender fault of a wrong service.
  return Fault(500, "Receiver", "ActionNotSupported", "Optional Action Not Implemented");
}
