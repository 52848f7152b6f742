/*
 * Turns the bytes of a SOAP answer into a small element tree and picks single values out of it.
 * ReadOnvifAnswer passes the bytes to ReadXmlDocument, which checks their size and lets ReadEvents
 * drive the platform's pull parser; element and text events go to one TTreeBuilder, so both
 * platforms build the tree and limit its depth in the same way. Unusable bytes raise
 * EOnvifAnswerInvalid, while a SOAP fault is returned as data. The value readers then work on the
 * response element and report what is absent as false or an empty result instead of raising.
 */
#include "recorder/OnvifAnswer.h"

#include <charconv>
#include <cstdio>
#include <functional>

#include "recorder/RecorderLimits.h"

#ifdef _WIN32
#include "platform/rtl/WindowsHeaders.h"

#include <algorithm>
#include <cstring>
#include <ole2.h>
#include <xmllite.h>
#else
#include <libxml/xmlreader.h>
#endif

namespace {

const std::string_view Blanks = " \t\r\n";
const char* const DoctypeRefused = "The answer carries a document type declaration.";

std::string TooDeep() {
  return "The answer nests elements deeper than " +
         std::to_string(RecorderLimits::MaxOnvifElementDepth) + " levels.";
}

// The all-blank case must leave first: B would be npos and the substring's start out of range. For
// " ab\n" B is 1 and the last non-blank is 2, so two characters are kept.
std::string Trimmed(std::string_view S) {
  const size_t B = S.find_first_not_of(Blanks);
  if (B == std::string_view::npos)
    return {};
  return std::string(S.substr(B, S.find_last_not_of(Blanks) - B + 1));
}

// Builds the tree from the reader's events. Each element's parent stays in
// place while the element is open (only the innermost open element gains
// children), so pointers to the open elements stay valid.
class TTreeBuilder {
public:
  // Opens one element under the innermost open one, or as the root. The depth check comes first
  // and counts the open elements, so with the limit's number of them open even an empty child is
  // refused.
  void Start(std::string ANamespace, std::string AName,
             std::vector<std::pair<std::string, std::string>> AAttributes, bool AEmpty) {
    if (static_cast<int>(FOpen.size()) >= RecorderLimits::MaxOnvifElementDepth)
      throw EOnvifAnswerInvalid(TooDeep());
    TXmlElement* Element;
    if (FOpen.empty()) {
      if (FHaveRoot)
        throw EOnvifAnswerInvalid("The answer has more than one root element.");
      FHaveRoot = true;
      Element = &FRoot;
    } else {
      // Growing this vector may move earlier siblings, but those are closed and FOpen holds no
      // pointer to them.
      Element = &FOpen.back()->Children.emplace_back();
    }
    Element->Namespace = std::move(ANamespace);
    Element->Name = std::move(AName);
    Element->Attributes = std::move(AAttributes);
    // The parsers report no end event for an empty element such as <a/>. Pushing it would make its
    // later siblings its children and leave End one pop short.
    if (!AEmpty)
      FOpen.push_back(Element);
  }
  void End() {
    if (!FOpen.empty())
      FOpen.pop_back();
  }
  void Text(std::string_view AText) {
    // Text outside the root is dropped. Inside, the pieces are appended, so character data split
    // by CDATA or by child elements ends up joined in one string.
    if (!FOpen.empty())
      FOpen.back()->Text.append(AText);
  }
  // Moves the tree out, so it is called once, after ReadEvents has returned. It does not look for
  // elements left open: a document cut short is refused by ReadEvents.
  TXmlElement Take() {
    if (!FHaveRoot)
      throw EOnvifAnswerInvalid("The answer holds no XML element.");
    return std::move(FRoot);
  }

private:
  TXmlElement FRoot;
  bool FHaveRoot = false;
  // The path from the root to the innermost open element. The pointers lead into FRoot, which owns
  // the whole tree.
  std::vector<TXmlElement*> FOpen;
};

#ifdef _WIN32

// XmlLite lists namespace declarations among the attributes, under this namespace; ReadEvents uses
// it to leave them out.
const char* const XmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// mingw-w64 declares XmlLite but ships no import library for it: the reader
// is made through the DLL's one export, looked up at run time.
using TCreateXmlReader = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

TCreateXmlReader XmlLiteFactory() {
  // The lookup runs once and its result is kept, a failed one included. The library is not
  // unloaded, so the pointer stays valid.
  static const TCreateXmlReader Factory = [] {
    HMODULE Module = LoadLibraryA("xmllite.dll");
    return Module == nullptr ? nullptr
                             : reinterpret_cast<TCreateXmlReader>(reinterpret_cast<void*>(
                                   GetProcAddress(Module, "CreateXmlReader")));
  }();
  return Factory;
}

// The first conversion call only measures, the second fills the string. The length is passed
// explicitly, so no terminator is counted: a single "é" is one UTF-16 unit and gives Size 2. A
// failed measurement yields an empty string.
std::string Utf8(const WCHAR* AText, UINT ALength) {
  if (AText == nullptr || ALength == 0)
    return {};
  const int Size = WideCharToMultiByte(CP_UTF8, 0, AText, static_cast<int>(ALength), nullptr, 0,
                                       nullptr, nullptr);
  std::string Out(static_cast<size_t>(Size > 0 ? Size : 0), '\0');
  if (Size > 0)
    WideCharToMultiByte(CP_UTF8, 0, AText, static_cast<int>(ALength), Out.data(), Size, nullptr,
                        nullptr);
  return Out;
}

// Owns one COM reference and gives it back on every way out of the scope, exceptions included;
// null when creation failed.
template <class T> struct TReleased {
  T* P = nullptr;
  ~TReleased() {
    if (P != nullptr)
      P->Release();
  }
};

// The answer as the reader's input. Once the bytes are all read the end is
// said once; a reader that asks again (one that waits for the rest of a
// document cut short) is told the input failed, and one that keeps asking
// is starved, which ends the reading.
class TAnswerInput : public ISequentialStream {
public:
  explicit TAnswerInput(std::string_view ABytes) : FBytes(ABytes) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AId, void** AOut) override {
    if (AId == __uuidof(IUnknown) || AId == __uuidof(ISequentialStream)) {
      *AOut = static_cast<ISequentialStream*>(this);
      return S_OK;
    }
    *AOut = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the one read that uses it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // Both counts are constants, so no release by the reader deletes the object.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Copies the next bytes and moves FPos on. With 10 bytes left and 4096 asked for, it gives 10
  // with S_FALSE and sets FEndSaid; the next call fails with E_FAIL. When the last read ends
  // exactly at the last byte it returns S_OK, and the following call gives 0 bytes with S_FALSE
  // before the failures start.
  HRESULT STDMETHODCALLTYPE Read(void* ABuffer, ULONG ACount, ULONG* ARead) override {
    const size_t Left = FBytes.size() - FPos;
    const ULONG N = static_cast<ULONG>(std::min<size_t>(Left, ACount));
    if (N == 0 && ACount > 0 && FEndSaid) {
      ++FAskedPastEnd;
      if (ARead != nullptr)
        *ARead = 0;
      return E_FAIL;
    }
    std::memcpy(ABuffer, FBytes.data() + FPos, N);
    FPos += N;
    if (ARead != nullptr)
      *ARead = N;
    if (N < ACount)
      FEndSaid = true;
    return N == ACount ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  // True from the third refused read on, which leaves the reader room for a few harmless looks
  // past the end.
  bool Starved() const { return FAskedPastEnd > 2; }

private:
  std::string_view FBytes;
  size_t FPos = 0;
  bool FEndSaid = false;
  int FAskedPastEnd = 0;
};

void ReadEvents(std::string_view ABytes, TTreeBuilder& ABuilder) {
  const TCreateXmlReader Create = XmlLiteFactory();
  if (Create == nullptr)
    throw EOnvifAnswerInvalid("The system's XML reader (xmllite.dll) is not available.");
  // Declared before Reader, so that Reader is released first, while the input it refers to still
  // exists.
  TAnswerInput Input(ABytes);
  TReleased<IXmlReader> Reader;
  if (FAILED(Create(__uuidof(IXmlReader), reinterpret_cast<void**>(&Reader.P), nullptr)))
    throw EOnvifAnswerInvalid("The system's XML reader could not be made.");
  Reader.P->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
  // One level above the builder's limit, so the first element that is too deep still reaches
  // Start, which raises the refusal with its own words.
  Reader.P->SetProperty(XmlReaderProperty_MaxElementDepth,
                        RecorderLimits::MaxOnvifElementDepth + 1);
  if (FAILED(Reader.P->SetInput(&Input)))
    throw EOnvifAnswerInvalid("The system's XML reader refused the answer.");
  // Calls one of the reader's string getters and copies the result at once, because the reader's
  // pointer is good only until it moves on. A failed getter counts as empty text.
  const auto Value = [&](HRESULT (STDMETHODCALLTYPE IXmlReader::*AGet)(LPCWSTR*, UINT*)) {
    LPCWSTR Text = nullptr;
    UINT Length = 0;
    return SUCCEEDED((Reader.P->*AGet)(&Text, &Length)) ? Utf8(Text, Length) : std::string();
  };
  XmlNodeType Type = XmlNodeType_None;
  HRESULT Result;
  // S_OK means a node was read, S_FALSE the regular end of the document, and anything else an
  // error, which is sorted out after the loop.
  while ((Result = Reader.P->Read(&Type)) == S_OK) {
    // Some readers meet the end of a document cut short with empty text
    // nodes, one per look at the input, rather than an error.
    if (Input.Starved())
      throw EOnvifAnswerInvalid("The answer is not well-formed XML (it ends inside an element).");
    switch (Type) {
    case XmlNodeType_Element: {
      // Name, namespace and emptiness are taken before the attribute walk: the getters answer for
      // the node the reader stands on, and the walk moves it onto the attributes.
      std::string Namespace = Value(&IXmlReader::GetNamespaceUri);
      std::string Name = Value(&IXmlReader::GetLocalName);
      const bool Empty = Reader.P->IsEmptyElement() != FALSE;
      std::vector<std::pair<std::string, std::string>> Attributes;
      for (HRESULT A = Reader.P->MoveToFirstAttribute(); A == S_OK;
           A = Reader.P->MoveToNextAttribute()) {
        if (Value(&IXmlReader::GetNamespaceUri) == XmlnsNamespace)
          continue;
        Attributes.emplace_back(Value(&IXmlReader::GetLocalName), Value(&IXmlReader::GetValue));
      }
      Reader.P->MoveToElement();
      ABuilder.Start(std::move(Namespace), std::move(Name), std::move(Attributes), Empty);
      break;
    }
    case XmlNodeType_EndElement: ABuilder.End(); break;
    case XmlNodeType_Text:
    case XmlNodeType_CDATA:
    case XmlNodeType_Whitespace: ABuilder.Text(Value(&IXmlReader::GetValue)); break;
    case XmlNodeType_DocumentType: throw EOnvifAnswerInvalid(DoctypeRefused);
    default: break;
    }
  }
  // The reader's own refusals of what the bounds above refuse say the same.
  if (Result == static_cast<HRESULT>(WC_E_DTDPROHIBITED))
    throw EOnvifAnswerInvalid(DoctypeRefused);
  if (Result == static_cast<HRESULT>(SC_E_MAXELEMENTDEPTH))
    throw EOnvifAnswerInvalid(TooDeep());
  // Eight hex digits and the terminator fit the buffer; E_FAIL, for example, would read 80004005.
  if (Result != S_FALSE) {
    char Code[16];
    std::snprintf(Code, sizeof Code, "%08lX", static_cast<unsigned long>(Result));
    throw EOnvifAnswerInvalid(std::string("The answer is not well-formed XML (reader error 0x") +
                              Code + ").");
  }
}

#else

// Copies text the reader owns; null, as for an element without a namespace, becomes an empty
// string.
std::string Text(const xmlChar* AText) {
  return AText == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(AText));
}

// The reader's first complaint; nothing goes to standard error.
void KeepFirstError(void* AContext, xmlErrorPtr AError) {
  // Later errors are often only consequences of the first, so a filled string is left alone. The
  // library's messages end with a line break, which Trimmed takes off before the line is added.
  auto* Kept = static_cast<std::string*>(AContext);
  if (Kept->empty() && AError != nullptr && AError->message != nullptr)
    *Kept = Trimmed(AError->message) + " at line " + std::to_string(AError->line);
}

void ReadEvents(std::string_view ABytes, TTreeBuilder& ABuilder) {
  // Repeated calls do nothing, so this can run for each document.
  xmlInitParser();
  // No network, no entity substitution, nothing printed.
  xmlTextReaderPtr Reader =
      xmlReaderForMemory(ABytes.data(), static_cast<int>(ABytes.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (Reader == nullptr)
    throw EOnvifAnswerInvalid("The XML reader could not be made.");
  // Frees the reader on every way out, including the exceptions that Start and the document type
  // case raise inside the loop.
  struct TFree {
    xmlTextReaderPtr R;
    ~TFree() { xmlFreeTextReader(R); }
  } Free{Reader};
  std::string Error;
  xmlTextReaderSetStructuredErrorHandler(Reader, KeepFirstError, &Error);
  int Result;
  // The result is 1 for a node, 0 at the end and -1 on an error. An error may come after much of
  // the tree is built; the exception below then discards all of it.
  while ((Result = xmlTextReaderRead(Reader)) == 1) {
    switch (xmlTextReaderNodeType(Reader)) {
    case XML_READER_TYPE_ELEMENT: {
      std::string Namespace = Text(xmlTextReaderConstNamespaceUri(Reader));
      std::string Name = Text(xmlTextReaderConstLocalName(Reader));
      // Asked while the reader still stands on the element, since the attribute walk moves it
      // away.
      const bool Empty = xmlTextReaderIsEmptyElement(Reader) == 1;
      std::vector<std::pair<std::string, std::string>> Attributes;
      for (int A = xmlTextReaderMoveToFirstAttribute(Reader); A == 1;
           A = xmlTextReaderMoveToNextAttribute(Reader)) {
        // This reader also lists namespace declarations as attributes; they are left out, as
        // TXmlElement promises.
        if (xmlTextReaderIsNamespaceDecl(Reader) == 1)
          continue;
        Attributes.emplace_back(Text(xmlTextReaderConstLocalName(Reader)),
                                Text(xmlTextReaderConstValue(Reader)));
      }
      xmlTextReaderMoveToElement(Reader);
      ABuilder.Start(std::move(Namespace), std::move(Name), std::move(Attributes), Empty);
      break;
    }
    case XML_READER_TYPE_END_ELEMENT: ABuilder.End(); break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      ABuilder.Text(Text(xmlTextReaderConstValue(Reader)));
      break;
    // A document type can only stand before the root element, so this ends the reading before any
    // element is built.
    case XML_READER_TYPE_DOCUMENT_TYPE: throw EOnvifAnswerInvalid(DoctypeRefused);
    default: break;
    }
  }
  if (Result != 0)
    throw EOnvifAnswerInvalid("The answer is not well-formed XML" +
                              (Error.empty() ? std::string(".") : ": " + Error + "."));
}

#endif

// The whole trimmed text must be one number from ALow to AHigh, both included: " 07 " gives 7,
// while "7a", "+7", an empty text and a value too large for 64 bits are refused. AOut may have
// been changed even when the result is false, so callers use it only after true.
bool ReadInt(const TXmlElement* AElement, int64_t ALow, int64_t AHigh, int64_t& AOut) {
  if (AElement == nullptr)
    return false;
  const std::string T = AElement->TrimmedText();
  const char* End = T.data() + T.size();
  auto [Ptr, Ec] = std::from_chars(T.data(), End, AOut);
  return Ec == std::errc() && Ptr == End && !T.empty() && AOut >= ALow && AOut <= AHigh;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t Y, int64_t M, int64_t D) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 thus has Y 1969, Era 4, YearOfEra 369, DayOfYear 306 and DayOfEra
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  Y -= M <= 2;
  // Rounds down for negative years too, where plain division would round towards zero.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t YearOfEra = Y - Era * 400;
  const int64_t DayOfYear = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

// A tt:DateTime (Date{Year,Month,Day}, Time{Hour,Minute,Second}) as seconds
// since 1970 of the same wall clock.
bool ReadDateTime(const TXmlElement* AElement, int64_t& ASeconds) {
  // Accepting null lets callers pass the result of Child without a check of their own.
  if (AElement == nullptr)
    return false;
  const TXmlElement* Date = AElement->Child(OnvifSchemaNamespace, "Date");
  const TXmlElement* Time = AElement->Child(OnvifSchemaNamespace, "Time");
  if (Date == nullptr || Time == nullptr)
    return false;
  int64_t Y, Mo, D, H, Mi, S;
  // The chain stops at the first missing or out-of-range field, and the variables after it stay
  // unset, so nothing may be computed before all six succeed. Second 60 admits a leap second,
  // which counts as second 0 of the next minute.
  if (!ReadInt(Date->Child(OnvifSchemaNamespace, "Year"), 1970, 9999, Y) ||
      !ReadInt(Date->Child(OnvifSchemaNamespace, "Month"), 1, 12, Mo) ||
      !ReadInt(Date->Child(OnvifSchemaNamespace, "Day"), 1, 31, D) ||
      !ReadInt(Time->Child(OnvifSchemaNamespace, "Hour"), 0, 23, H) ||
      !ReadInt(Time->Child(OnvifSchemaNamespace, "Minute"), 0, 59, Mi) ||
      !ReadInt(Time->Child(OnvifSchemaNamespace, "Second"), 0, 60, S))
    return false;
  // 1970-01-02 01:02:03 gives 1 * 86400 + 3600 + 120 + 3 = 90123. ASeconds is written only here,
  // so a failed read leaves it as it was.
  ASeconds = DaysFromCivil(Y, Mo, D) * 86400 + H * 3600 + Mi * 60 + S;
  return true;
}

// The standard offset of a POSIX TZ text ("CET-1CEST,M3.5.0,...", "<+08>-8",
// "EST5EDT"): seconds to add to local time for UTC. Daylight saving rules are
// not applied; a device that gives no UTC clock is rare, and one hour off is
// still far better than not knowing the zone at all.
bool ReadPosixTzOffset(std::string_view ATz, int64_t& AOffset) {
  // Skips the zone's name, which is either quoted in <> and may then hold digits and signs, or at
  // least three plain letters. In "<+08>-8" the offset starts at position 5.
  size_t Pos = 0;
  if (Pos < ATz.size() && ATz[Pos] == '<') {
    const size_t Close = ATz.find('>');
    if (Close == std::string_view::npos)
      return false;
    Pos = Close + 1;
  } else {
    while (Pos < ATz.size() &&
           ((ATz[Pos] >= 'A' && ATz[Pos] <= 'Z') || (ATz[Pos] >= 'a' && ATz[Pos] <= 'z')))
      ++Pos;
    if (Pos < 3)
      return false;
  }
  // POSIX counts offsets west of Greenwich as positive, so the sign already fits "add to local
  // time": "EST5EDT" gives 18000 and "CET-1CEST" gives -3600.
  int64_t Sign = 1;
  if (Pos < ATz.size() && (ATz[Pos] == '+' || ATz[Pos] == '-'))
    Sign = ATz[Pos++] == '-' ? -1 : 1;
  int64_t Parts[3] = {0, 0, 0};
  // Reads hours, then minutes and seconds as long as a colon follows; parts not given stay 0.
  // "IST-5:30" gives -(5 * 3600 + 30 * 60) = -19800. A missing hour or a colon without digits
  // after it fails.
  for (int Part = 0; Part < 3; ++Part) {
    const size_t Start = Pos;
    while (Pos < ATz.size() && Pos - Start < 2 && ATz[Pos] >= '0' && ATz[Pos] <= '9')
      Parts[Part] = Parts[Part] * 10 + (ATz[Pos++] - '0');
    if (Pos == Start)
      return false;
    if (Pos >= ATz.size() || ATz[Pos] != ':')
      break;
    ++Pos;
  }
  // Hours go up to 24, the bound POSIX sets for an offset.
  if (Parts[0] > 24 || Parts[1] > 59 || Parts[2] > 59)
    return false;
  AOffset = Sign * (Parts[0] * 3600 + Parts[1] * 60 + Parts[2]);
  return true;
}

} // namespace

// The pointer leads into this element's own children and is good only while they are neither moved
// nor destroyed.
const TXmlElement* TXmlElement::Child(std::string_view ANamespace, std::string_view AName) const {
  for (const TXmlElement& C : Children)
    if (C.Is(ANamespace, AName))
      return &C;
  return nullptr;
}

const TXmlElement* TXmlElement::Path(std::string_view ANamespace,
                                     std::initializer_list<std::string_view> ANames) const {
  // Follows the first match at each step without going back: if the first "Media" has no "XAddr",
  // a second "Media" is not tried. An empty path gives the element itself.
  const TXmlElement* At = this;
  for (std::string_view Name : ANames)
    if (At == nullptr || (At = At->Child(ANamespace, Name)) == nullptr)
      return nullptr;
  return At;
}

std::string TXmlElement::Attribute(std::string_view AName) const {
  // Prefixes are not kept, so of two attributes with the same local name the first wins. An absent
  // attribute and an empty one look alike to the caller.
  for (const auto& [Name, Value] : Attributes)
    if (Name == AName)
      return Value;
  return {};
}

std::string TXmlElement::TrimmedText() const {
  return Trimmed(Text);
}

TXmlElement ReadXmlDocument(std::string_view ABytes) {
  // Checked before any parser is made; an answer of exactly the limit is accepted.
  if (static_cast<int64_t>(ABytes.size()) > RecorderLimits::MaxOnvifAnswerBytes)
    throw EOnvifAnswerInvalid("The answer is larger than " +
                              std::to_string(RecorderLimits::MaxOnvifAnswerBytes) + " bytes.");
  TTreeBuilder Builder;
  ReadEvents(ABytes, Builder);
  return Builder.Take();
}

std::string TOnvifAnswer::FaultText() const {
  // A reason "Denied" with subcode "NotAuthorized" gives "Denied (NotAuthorized)". A fault without
  // code, subcode and reason gives an empty text.
  std::string Words = FaultReason.empty() ? FaultCode : FaultReason;
  if (!FaultSubcode.empty())
    Words += " (" + FaultSubcode + ")";
  return Words;
}

TOnvifAnswer ReadOnvifAnswer(std::string_view ABytes) {
  TXmlElement Envelope = ReadXmlDocument(ABytes);
  if (!Envelope.Is(SoapEnvelopeNamespace, "Envelope"))
    throw EOnvifAnswerInvalid("The answer is not a SOAP 1.2 envelope (its root is \"" +
                              Envelope.Name + "\").");
  // Searched by hand because Child returns a const pointer, and the response is moved out of the
  // body below.
  TXmlElement* Body = nullptr;
  for (TXmlElement& C : Envelope.Children)
    if (C.Is(SoapEnvelopeNamespace, "Body")) {
      Body = &C;
      break;
    }
  if (Body == nullptr || Body->Children.empty())
    throw EOnvifAnswerInvalid("The SOAP answer has no body.");
  TOnvifAnswer Answer;
  // Only the body's first element counts; further ones are ignored.
  TXmlElement& First = Body->Children.front();
  if (First.Is(SoapEnvelopeNamespace, "Fault")) {
    Answer.Fault = true;
    // Values are qualified names ("ter:NotAuthorized"): the local part is
    // what a reader of the report needs.
    const auto Local = [](const TXmlElement* E) {
      if (E == nullptr)
        return std::string();
      std::string V = E->TrimmedText();
      const size_t Colon = V.rfind(':');
      return Colon == std::string::npos ? V : V.substr(Colon + 1);
    };
    const TXmlElement* Code = First.Child(SoapEnvelopeNamespace, "Code");
    Answer.FaultCode = Local(First.Path(SoapEnvelopeNamespace, {"Code", "Value"}));
    // The innermost subcode is the most precise.
    for (const TXmlElement* Sub = Code; Sub != nullptr;
         Sub = Sub->Child(SoapEnvelopeNamespace, "Subcode"))
      if (Sub != Code)
        Answer.FaultSubcode = Local(Sub->Child(SoapEnvelopeNamespace, "Value"));
    // When the reason is given in several languages, the first text is taken.
    if (const TXmlElement* Text = First.Path(SoapEnvelopeNamespace, {"Reason", "Text"}))
      Answer.FaultReason = Text->TrimmedText();
    // A fault is returned, not raised, and Response stays empty, so callers look at Fault first.
    return Answer;
  }
  Answer.Response = std::move(First);
  return Answer;
}

// Tries the UTC clock first and the local one only when that is missing or unreadable.
// AUnixSeconds is written only when the result is true.
bool ReadDeviceClock(const TXmlElement& AResponse, int64_t& AUnixSeconds) {
  const TXmlElement* Clock = AResponse.Child(OnvifDeviceNamespace, "SystemDateAndTime");
  if (Clock == nullptr)
    return false;
  if (ReadDateTime(Clock->Child(OnvifSchemaNamespace, "UTCDateTime"), AUnixSeconds))
    return true;
  int64_t Local, Offset;
  const TXmlElement* Tz = Clock->Path(OnvifSchemaNamespace, {"TimeZone", "TZ"});
  if (Tz == nullptr || !ReadPosixTzOffset(Tz->TrimmedText(), Offset) ||
      !ReadDateTime(Clock->Child(OnvifSchemaNamespace, "LocalDateTime"), Local))
    return false;
  // A local 13:00 with "CET-1" has Offset -3600 and becomes 12:00 UTC.
  AUnixSeconds = Local + Offset;
  return true;
}

std::vector<TOnvifService> ReadServices(const TXmlElement& AResponse) {
  std::vector<TOnvifService> Services;
  for (const TXmlElement& C : AResponse.Children) {
    if (!C.Is(OnvifDeviceNamespace, "Service"))
      continue;
    const TXmlElement* Namespace = C.Child(OnvifDeviceNamespace, "Namespace");
    const TXmlElement* XAddr = C.Child(OnvifDeviceNamespace, "XAddr");
    // An entry lacking its namespace or address is skipped, and the others keep the device's
    // order.
    if (Namespace != nullptr && XAddr != nullptr)
      Services.push_back({Namespace->TrimmedText(), XAddr->TrimmedText()});
  }
  return Services;
}

std::string ReadMediaXAddr(const TXmlElement& AResponse) {
  // Two lookups, because Capabilities is in the device namespace and the elements inside it are in
  // the schema namespace, while Path follows a single one.
  const TXmlElement* Capabilities = AResponse.Child(OnvifDeviceNamespace, "Capabilities");
  const TXmlElement* XAddr = Capabilities == nullptr
                                 ? nullptr
                                 : Capabilities->Path(OnvifSchemaNamespace, {"Media", "XAddr"});
  return XAddr == nullptr ? std::string() : XAddr->TrimmedText();
}

std::vector<std::string> ReadProfileTokens(const TXmlElement& AResponse) {
  // Profiles are matched on the response's own namespace, which lets one function serve both media
  // services. A profile without a token is left out, as it could not be asked for.
  std::vector<std::string> Tokens;
  for (const TXmlElement& C : AResponse.Children)
    if (C.Name == "Profiles" && C.Namespace == AResponse.Namespace && !C.Attribute("token").empty())
      Tokens.push_back(C.Attribute("token"));
  return Tokens;
}

std::string ReadSnapshotUri(const TXmlElement& AResponse) {
  // The two services lay the answer out differently: Media2 has Uri directly in its own namespace,
  // the older one has MediaUri in the media namespace with a Uri in the schema namespace inside,
  // hence the second step below.
  const TXmlElement* Uri = AResponse.Namespace == OnvifMedia2Namespace
                               ? AResponse.Child(OnvifMedia2Namespace, "Uri")
                               : AResponse.Path(OnvifMediaNamespace, {"MediaUri"});
  if (Uri != nullptr && AResponse.Namespace != OnvifMedia2Namespace)
    Uri = Uri->Child(OnvifSchemaNamespace, "Uri");
  return Uri == nullptr ? std::string() : Uri->TrimmedText();
}
