/*
 * Checks the Base64, UU and XX coders, the pass-through base coder and the coder registry against
 * fixed vectors, an independent Base64 routine and round trips. A coding run resets the coder,
 * feeds it text in one or more pieces, finishes the input and then takes output until an empty
 * string comes back; RunCoder wraps that sequence for the tests that care only about the data.
 * Output waits in a queue as "number;text" entries, where 0 marks coded data and other numbers
 * mark notices. Several tests vary the buffer size and the places where the input is cut, because
 * neither may change the result.
 */
#include "http/IdCoder.h"
#include "http/IdCoder3To4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Entries = std::vector<std::string>;

// Reads the queue by index and takes nothing out, so entries show up one by one, before
// TakeNextOutput joins neighbouring data entries.
Entries QueueOf(const TIdCoder& ACoder) {
  Entries out;
  for (int i = 0; i < ACoder.OutputQueue()->Count(); ++i)
    out.push_back(ACoder.OutputQueue()->Get(i));
  return out;
}

// Bytes 0..255 over and over: every value, and no accidental line ends.
std::string Binary(size_t ALength) {
  std::string s(ALength, '\0');
  // Since 7 and 256 share no factor, each full block of 256 bytes holds every value once, and i /
  // 256 shifts the next block by one. Neighbouring bytes differ by 7, or by 8 where blocks meet,
  // so CR (13) and LF (10) are never adjacent.
  for (size_t i = 0; i < ALength; ++i)
    s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// Textbook Base64, to check long inputs against something independent.
std::string ReferenceBase64(const std::string& AData) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The cast keeps bytes from 0x80 up positive; a signed char would be sign-extended and set the
  // high bits of v.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(AData[k]); };
  for (; i + 3 <= AData.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6)
      out += abc[(v >> s) & 63];
  }
  // One byte left gives two characters and two pad signs. For "f" (0x66), v is 0x660000: v >> 18
  // is 25, 'Z', and the next six bits are 32, 'g', so the result is "Zg==".
  if (AData.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (AData.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// Runs a whole coding run with the input cut at the given positions and
// returns all coded data; notices are left out.
std::string RunCoder(TIdCoder& ACoder, const std::string& AInput, std::vector<size_t> ACuts = {}) {
  ACoder.ResetCoder();
  std::string data;
  auto take = [&](const std::string& AOut) {
    // The "0;" prefix is stripped from coded data. Notices start with another digit and fall
    // through.
    if (AOut.size() >= 2 && AOut[0] == '0')
      data += AOut.substr(2);
  };
  size_t from = 0;
  ACuts.push_back(AInput.size());
  for (size_t cut : ACuts) {
    take(ACoder.CodeText(AInput.substr(from, cut - from)));
    from = cut;
  }
  // FinishInput already returns the first waiting output, so it starts the loop and TakeNextOutput
  // fetches the rest. Even an empty data entry would still carry its "0;", so an empty string can
  // only mean that nothing is left.
  for (std::string out = ACoder.FinishInput(); !out.empty(); out = ACoder.TakeNextOutput())
    take(out);
  return data;
}

// ---------------------------------------------------------------- Base64

TEST(IdCoder, EncodeBase64Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWgmTVQrizupeAZnTFYvy4DjXS=="}, // a Basic credential
  };
  for (const auto& [text, coded] : cases)
    EXPECT_EQ(EncodeBase64(text), coded) << text;
  // The explicit length is needed because a C string would end at the zero byte. The bytes 00 FF
  // split into 0, 15 and 60, which gives "AP8=".
  EXPECT_EQ(EncodeBase64(std::string("\0\xff", 2)), "AP8=");
}

TEST(IdCoder, EncodeBase64OfTextsLongerThanTheBuffer) {
  // Around and past the 4096-byte buffer, where the encoder codes passes
  // before the input is finished.
  for (size_t n : {4095u, 4096u, 4097u, 4098u, 12289u}) {
    const std::string data = Binary(n);
    EXPECT_EQ(EncodeBase64(data), ReferenceBase64(data)) << n;
  }
}

TEST(IdCoder, Base64DecoderVectorsAndLineEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg", "foob"}, // padding may be missing at the end
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"Zm\r\n9vY\nmE=", "fooba"}, // line ends inside groups
      {"QWxh\rZGRp\r\nbjpv\ncGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
  };
  TIdBase64Decoder decoder;
  for (const auto& [coded, text] : cases)
    EXPECT_EQ(RunCoder(decoder, coded), text) << coded;
}

// A group needs at least two characters, since one carries only 6 bits: "Z", "Zm9vY" and "Z==="
// fail on that. "Zg==Zg==" and "Zm=v" fail because data follows a pad sign.
TEST(IdCoder, Base64DecoderRejectsWhatIsNotBase64) {
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg==Zg==", "Z===", "Zm=v"}) {
    TIdBase64Decoder decoder;
    // A plain try block is used instead of EXPECT_THROW so that the message can be checked too.
    try {
      RunCoder(decoder, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EIdTableNotFound& e) {
      EXPECT_STREQ(e.what(), "Coding table entry not found.");
    }
  }
}

TEST(IdCoder, Base64RunsGiveTheSameResultHoweverTheInputArrives) {
  const std::string data = Binary(100);
  const std::string coded = ReferenceBase64(data);
  std::string wrapped; // 16 characters a line, so line ends fall between and inside groups
  // A step of 15 moves the line break through the groups of four: breaks after 15, 30, 45 and 60
  // characters fall 3, 2, 1 and 0 characters into a group.
  for (size_t i = 0; i < coded.size(); i += 15)
    wrapped += coded.substr(i, 15) + "\r\n";

  TIdBase64Encoder encoder;
  TIdBase64Decoder decoder;
  // The same two coders serve every size and cut, so ResetCoder must leave nothing behind from the
  // run before.
  for (int32_t size : {4, 5, 7, 64, IdCoderDefaultBufferSize}) {
    encoder.ResizeBuffer(size);
    decoder.ResizeBuffer(size);
    for (size_t cut = 0; cut <= data.size(); ++cut)
      ASSERT_EQ(RunCoder(encoder, data, {cut}), coded) << size << " cut " << cut;
    // The cuts include those between CR and LF, so a line end split over two calls must still be
    // skipped.
    for (size_t cut = 0; cut <= wrapped.size(); ++cut)
      ASSERT_EQ(RunCoder(decoder, wrapped, {cut}), data) << size << " cut " << cut;
  }
}

TEST(IdCoder, Base64DecoderTakesLongLinesAndPaddingAtABufferEnd) {
  // One line far longer than the buffer (EncodeBase64 never breaks lines).
  const std::string data = Binary(20000);
  TIdBase64Decoder decoder;
  EXPECT_EQ(RunCoder(decoder, ReferenceBase64(data)), data);
  // The padded last group exactly fills a buffer pass.
  decoder.ResizeBuffer(8);
  EXPECT_EQ(RunCoder(decoder, "Zm9vYg=="), "foob");
}

// Surplus pad signs are accepted, even when line ends separate them, but data after a pad sign or
// a lone data character is not. With a buffer of 4, "QQ==" fills one pass and the next characters
// arrive in another, so the decoder has to remember across passes that padding has begun.
TEST(IdCoder, Base64PaddingVerdictDoesNotDependOnTheBufferSize) {
  const std::pair<const char*, const char*> good[] = {
      {"QQ======", "A"}, {"QUJD====", "ABC"}, {"QQ=\r\n=\r\n==", "A"}, {"QUI=", "AB"}};
  const char* bad[] = {"QQ====QQ", "QQ==\r\nQUJD", "Q=======", "QUJD=A=="};
  for (int32_t size : {4, 5, 6, 7, IdCoderDefaultBufferSize}) {
    TIdBase64Decoder decoder;
    decoder.ResizeBuffer(size);
    for (const auto& [coded, text] : good)
      EXPECT_EQ(RunCoder(decoder, coded), text) << coded << ", buffer " << size;
    // The decoder is used again after each throw, so ResetCoder must also clear up after a run
    // that was broken off.
    for (const char* coded : bad)
      EXPECT_THROW(RunCoder(decoder, coded), EIdTableNotFound) << coded << ", buffer " << size;
  }
}

// ---------------------------------------------------------------- framework

TEST(IdCoder, CodeTextBuffersUntilFinished) {
  TIdBase64Encoder encoder;
  // Three bytes make a complete Base64 group, yet nothing is coded: the text waits until the
  // buffer fills or the input is finished.
  EXPECT_EQ(encoder.CodeText("foo"), "");
  EXPECT_EQ(encoder.BufferedCount(), 3);
  EXPECT_FALSE(encoder.Completing());
  EXPECT_EQ(encoder.CodeText("bar"), "");
  EXPECT_EQ(encoder.FinishInput(), "0;Zm9vYmFy");
  EXPECT_TRUE(encoder.Completing());
  EXPECT_EQ(encoder.TakeNextOutput(), "");
  encoder.ResetCoder();
  EXPECT_FALSE(encoder.Completing());

  // With this set, CodeText finishes the input itself, so the padded result comes back without a
  // FinishInput call.
  encoder.CompleteEachText = true;
  EXPECT_EQ(encoder.CodeText("f"), "0;Zg==");
}

TEST(IdCoder, PassThroughCoderCodesFullBuffersAsTheyFill) {
  TIdCoder coder;
  coder.ResizeBuffer(4);
  EXPECT_EQ(coder.BufferSize(), 4);
  // The passes code "abcd" and "efgh", which come back joined under a single "0;"; "ij" stays
  // buffered until FinishInput.
  EXPECT_EQ(coder.CodeText("abcdefghij"), "0;abcdefgh"); // two full passes
  EXPECT_EQ(coder.FinishInput(), "0;ij");
  coder.AppendLineBreak = true;
  EXPECT_EQ(coder.FinishInput(), "0;\r\n"); // nothing buffered: an empty text
  coder.ResizeBuffer(0);                    // would never free a byte
  EXPECT_EQ(coder.BufferSize(), IdCoderMinBufferSize);
}

TEST(IdCoder, OutputQueueTakeOperations) {
  auto filled = [](TIdCoder& ACoder) {
    ACoder.ResetCoder();
    ACoder.EmitNotice(41, "table");
    ACoder.EmitOutput("a");
    ACoder.EmitOutput("b");
    ACoder.EmitNotice(5, "name");
    ACoder.EmitOutput("c");
  };
  TIdCoder coder;
  filled(coder);
  EXPECT_EQ(QueueOf(coder), (Entries{"41;table", "0;a", "0;b", "5;name", "0;c"}));
  EXPECT_EQ(coder.TakeNextOutput(), "41;table");
  // Neighbouring data entries are joined under one prefix, but only up to the next notice, so "c"
  // is not pulled ahead of "5;name".
  EXPECT_EQ(coder.TakeNextOutput(), "0;ab");
  EXPECT_EQ(coder.TakeNextOutput(), "5;name");
  EXPECT_EQ(coder.TakeNextOutput(), "0;c");
  EXPECT_EQ(coder.TakeNextOutput(), "");

  filled(coder);
  // TakeCodedData returns text without the "0;" prefix. A notice at the head blocks it and stays
  // queued unless DropNotices is set.
  EXPECT_EQ(coder.TakeCodedData(), ""); // a notice first: nothing taken
  EXPECT_EQ(coder.OutputQueue()->Count(), 5);
  coder.DropNotices = true;
  EXPECT_EQ(coder.TakeCodedData(), "a"); // one entry at a time
  EXPECT_EQ(coder.TakeCodedData(), "b");
  EXPECT_EQ(coder.TakeCodedData(), "c");
  EXPECT_EQ(coder.TakeCodedData(), "");

  filled(coder);
  // DropNotices is still on from above, so both kinds are now discarded. The flag is set after the
  // queue was filled, so data already queued has to go as well.
  coder.DropCodedData = true;
  EXPECT_EQ(coder.TakeNextOutput(), "");
  EXPECT_EQ(coder.OutputQueue()->Count(), 0);
}

TEST(IdCoder, DeliverByEvent) {
  TIdBase64Encoder encoder;
  encoder.DeliverByEvent = true;
  encoder.CodeText("foo");
  EXPECT_EQ(encoder.FinishInput(), ""); // no handler: dropped

  Entries got;
  // Handlers receive the bare text, and for notices the number as a separate argument, so there is
  // no "0;" prefix to strip here. FinishInput then returns an empty string because the output has
  // gone to the handler.
  encoder.OnCodedText = [&](TComponent* ASender, const std::string& AOut) {
    EXPECT_EQ(ASender, &encoder);
    got.push_back(AOut);
  };
  encoder.OnCoderNotice = [&](TComponent*, int32_t AVal, const std::string& AOut) {
    got.push_back(std::to_string(AVal) + "/" + AOut);
  };
  encoder.AppendLineBreak = true;
  encoder.ResetCoder();
  encoder.CodeText("foob");
  EXPECT_EQ(encoder.FinishInput(), "");
  encoder.EmitNotice(44, "x");
  EXPECT_EQ(got, (Entries{"Zm9vYg==\r\n", "44/x"}));
  EXPECT_EQ(encoder.OutputQueue()->Count(), 0);
}

TEST(IdCoder, AlphabetLookup) {
  TIdBase64Decoder decoder;
  EXPECT_EQ(decoder.AlphabetSize(), 64);
  EXPECT_EQ(decoder.TableIndexOf('A'), 0);
  EXPECT_EQ(decoder.TableIndexOf('/'), 63);
  // The pad sign is not a table entry, so looking it up throws just as a foreign character does.
  EXPECT_THROW(decoder.TableIndexOf('='), EIdTableNotFound);
  // The bytes 4D 61 6E regroup into the indexes 19, 22, 5 and 46, which are T, W, F and u.
  EXPECT_EQ(decoder.EncodeGroup('M', 'a', 'n'), "TWFu");
  EXPECT_EQ(decoder.DecodeGroup('T', 'W', 'F', 'u'), "Man");
  // A short table replaces only the first positions.
  decoder.AssignCodingTable("ab");
  EXPECT_EQ(decoder.Alphabet(), "ab" + std::string(IdBase64Alphabet.substr(2)));
}

// CutLine returns the first line and removes it, with its line end, from its argument. CR LF
// counts as one end, as does a lone CR or LF, while "\n\r" counts as two. An empty text and a text
// holding just one line end give the same result, so a caller has to check for empty text
// beforehand to tell them apart.
TEST(IdCoder, CutLine) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a\r\nb", "a", "b"},       {"a\nb", "a", "b"}, {"a\rb", "a", "b"}, {"a\n\rb", "a", "\rb"},
      {"a\r\r\nb", "a", "\r\nb"}, {"abc", "abc", ""}, {"", "", ""},       {"\r\n", "", ""},
  };
  for (const auto& [text, line, rest] : cases) {
    std::string t = text;
    EXPECT_EQ(CutLine(t), line) << text;
    EXPECT_EQ(t, rest) << text;
  }
}

TEST(IdCoder, RegistryHoldsTheEightStandardCoders) {
  struct Row {
    const char* Class;
    uint8_t Kind;
    uint8_t Rank;
    const char* ContentType;
    const char* TransferEncoding;
  };
  // Kind is 0 in the encoder rows and 128 in the decoder rows; TIdCoder stands under both. The
  // order matters, because entries are compared by position.
  const Row rows[] = {
      {"TIdCoder", 0, 0, "application/octet-stream", ""},
      {"TIdCoder", 128, 0, "application/octet-stream", ""},
      {"TIdBase64Encoder", 0, 8, "", "base64"},
      {"TIdBase64Decoder", 128, 8, "", "base64"},
      {"TIdUUEncoder", 0, 8, "", "x-uu"},
      {"TIdUUDecoder", 128, 8, "", "x-uu"},
      {"TIdXXEncoder", 0, 8, "", "x-xx"},
      {"TIdXXDecoder", 128, 8, "", "x-xx"},
  };
  TIdCoderCollection& registry = CoderRegistry();
  // Further coders may be registered after these eight. The assertion stops the test before the
  // loop could index past the end.
  ASSERT_GE(registry.Count(), 8);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const TIdCoderItem* item = registry.Items(i);
    EXPECT_EQ(item->CoderClass.ClassName, rows[i].Class);
    EXPECT_EQ(item->CoderKind, rows[i].Kind);
    EXPECT_EQ(item->CoderRank, rows[i].Rank);
    EXPECT_EQ(item->ContentTypeName, rows[i].ContentType);
    EXPECT_EQ(item->TransferEncodingName, rows[i].TransferEncoding);
    TComponent owner(nullptr); // owns, and frees, the coder made from the entry
    TIdCoder* coder = item->CoderClass.Create(&owner);
    EXPECT_EQ(coder->ClassName(), rows[i].Class);
    EXPECT_EQ(coder->Owner(), &owner);
  }
}

// ---------------------------------------------------------------- UU and XX

TEST(IdCoder, UUEncoderFraming) {
  TIdUUEncoder encoder;
  encoder.CodedFileName = "cat.txt";
  EXPECT_EQ(encoder.BufferSize(), IdUUEncoderBufferSize);
  // '#' is the length character for 3 bytes. "Cat" splits into 16, 54, 5 and 52, written as 0, V,
  // % and T. The lone ` is a line of length zero that ends the data.
  EXPECT_EQ(RunCoder(encoder, "Cat"), "BEGIN 644 cat.txt\r\n#0V%T\r\n`\r\nEND\r\n");
  EXPECT_EQ(RunCoder(encoder, ""), "BEGIN 644 cat.txt\r\n`\r\nEND\r\n");

  encoder.IncludeTable = true;
  EXPECT_EQ(RunCoder(encoder, "Cat"), "TABLE\r\n" + std::string(IdUUAlphabet.substr(0, 32)) +
                                          "\r\n" + std::string(IdUUAlphabet.substr(32)) +
                                          "\r\nBEGIN 644 cat.txt\r\n#0V%T\r\n`\r\nEND\r\n");

  // Full lines carry 45 bytes ("M" and 60 characters), as decoders expect.
  encoder.IncludeTable = false;
  TStringList lines;
  lines.SetText(RunCoder(encoder, Binary(100)));
  // 100 bytes split into lines of 45, 45 and 10, which with BEGIN, the zero-length line and END
  // makes six. The assertion guards the indexing below.
  ASSERT_EQ(lines.Count(), 6);
  EXPECT_EQ(lines[1].size(), 61u);
  EXPECT_EQ(lines[1][0], 'M');
  EXPECT_EQ(lines[2][0], 'M');
  EXPECT_EQ(lines[3][0], IdUUAlphabet[10]);
}

template <class TEncoder, class TDecoder> void RoundTrip() {
  TEncoder encoder;
  TDecoder decoder;
  // The space in the name checks that the decoder reads the name to the end of the line and not
  // just to the next blank.
  encoder.CodedFileName = "snap 1.jpg";
  // 44, 45 and 46 lie around the 45 bytes of a full line, and 0 gives framing without data.
  for (size_t n : {0u, 1u, 2u, 44u, 45u, 46u, 61u, 200u, 5000u}) {
    SCOPED_TRACE(n);
    const std::string data = Binary(n);
    const std::string coded = RunCoder(encoder, data);
    // Cleared so that the name checked below can only come from this run's BEGIN line.
    decoder.CodedFileName.clear();
    EXPECT_EQ(RunCoder(decoder, coded, {coded.size() / 3}), data);
    EXPECT_FALSE(decoder.HasError());
    EXPECT_EQ(decoder.CodedFileName, "snap 1.jpg");
    EXPECT_EQ(decoder.Privilege, 644);
  }
}

TEST(IdCoder, UUAndXXRoundTrips) {
  RoundTrip<TIdUUEncoder, TIdUUDecoder>();
  RoundTrip<TIdXXEncoder, TIdXXDecoder>();
}

// Lines longer than the decoder's buffer (data lines, the table, a long line
// of junk before the framing) decode the same whatever the buffer size.
template <class TEncoder, class TDecoder> void AnyBufferSize() {
  const std::string data = Binary(500);
  for (bool table : {false, true}) {
    TEncoder encoder;
    encoder.IncludeTable = table;
    encoder.CodedFileName = "f.bin";
    const std::string coded =
        std::string(3 * IdUUMaxLineLength, 'j') + "\r\n" + RunCoder(encoder, data);
    // A buffer of 4 cannot hold even the word BEGIN, so the decoder has to recognise lines that
    // are spread over several passes.
    for (int32_t size : {4, 5, 40, 64, IdCoderDefaultBufferSize}) {
      SCOPED_TRACE("table " + std::to_string(table) + ", buffer " + std::to_string(size));
      TDecoder decoder;
      decoder.ResizeBuffer(size);
      EXPECT_EQ(RunCoder(decoder, coded, {coded.size() / 2 + 1}), data);
      EXPECT_FALSE(decoder.HasError());
      EXPECT_EQ(decoder.CodedFileName, "f.bin");
    }
  }
}

TEST(IdCoder, UUAndXXDecodeTheSameWithAnyBufferSize) {
  AnyBufferSize<TIdUUEncoder, TIdUUDecoder>();
  AnyBufferSize<TIdXXEncoder, TIdXXDecoder>();
}

TEST(IdCoder, UUDecoderNoticesInOrder) {
  TIdUUDecoder decoder;
  // Keywords are accepted in lower case as well, and the junk line leaves no entry in the queue.
  EXPECT_EQ(decoder.CodeText("junk before\r\nbegin 600 a.txt\r\n#0V%T\r\n`\r\nend\r\n"), "");
  // FinishInput hands out the first entry, a notice, whole.
  EXPECT_EQ(decoder.FinishInput(), "42;begin 600 a.txt");
  EXPECT_EQ(QueueOf(decoder), (Entries{"47;600", "5;a.txt", "0;Cat", "44;`", "45;end"}));
  EXPECT_EQ(decoder.CodedFileName, "a.txt");
  EXPECT_EQ(decoder.Privilege, 600);
  EXPECT_FALSE(decoder.HasError());
}

TEST(IdCoder, UUDecoderReadsAReplacementTable) {
  // XX output with its table, read by a UU decoder: the table must win.
  TIdXXEncoder encoder;
  encoder.IncludeTable = true;
  encoder.CodedFileName = "x";
  const std::string data = Binary(300);
  const std::string coded = RunCoder(encoder, data);
  TIdUUDecoder decoder;
  // RunCoder resets only at the start of a run, so the table that was read stays in the decoder
  // until the ResetCoder call below.
  EXPECT_EQ(RunCoder(decoder, coded), data);
  EXPECT_EQ(QueueOf(decoder).size(), 0u);
  decoder.ResetCoder(); // the table held for that run only
  EXPECT_EQ(decoder.Alphabet(), IdUUAlphabet);
}

// Framing errors are recorded in ErrorList and do not throw. The privilege must be exactly three
// digits, and END is required even after the zero-length line. A Notice of 0 means that only
// ErrorList is checked for that row.
TEST(IdCoder, UUDecoderFramingErrors) {
  struct Case {
    const char* Input;
    const char* Error;
    int32_t Notice;
  };
  const Case cases[] = {
      {"BEGIN 6a4 f\r\n`\r\nEND\r\n", RSUUPrivilegeNotNumeric, cnPrivilegeInvalid},
      {"BEGIN 6440 f\r\n`\r\nEND\r\n", RSUUPrivilegeTooLong, cnPrivilegeInvalid},
      {"BEGIN 64 f\r\n`\r\nEND\r\n", RSUUPrivilegeTooShort, cnPrivilegeInvalid},
      {"TABLE\r\nab\r\ncd\r\nnot begin\r\n", RSUUNoBeginAfterTable, cnNoBeginAfterTable},
      {"TABLE\r\nab\r\n", RSUUNoBeginAfterTable, cnNoBeginAfterTable},
      {"BEGIN 644 f\r\n#0V%T\r\n", RSUUNoEnd, 0},
      {"BEGIN 644 f\r\n#0V%T\r\n`\r\n", RSUUNoEnd, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Input);
    TIdUUDecoder decoder;
    decoder.CodeText(c.Input);
    decoder.FinishInput();
    EXPECT_TRUE(decoder.HasError());
    ASSERT_EQ(decoder.ErrorList()->Count(), 1);
    EXPECT_EQ(decoder.ErrorList()->Get(0), c.Error);
    if (c.Notice != 0) {
      // FinishInput has already taken the first entry out, so the error is found here only because
      // another entry was queued ahead of it.
      const Entries queue = QueueOf(decoder);
      const std::string entry = std::to_string(c.Notice) + ";" + c.Error;
      EXPECT_NE(std::find(queue.begin(), queue.end(), entry), queue.end());
    }
  }
  EXPECT_STREQ(RSUUNoEnd, " Data ended without an END statment");
}

// Unlike a framing error, a data character outside the alphabet ends the run with an exception.
TEST(IdCoder, UUDecoderRejectsCharactersOutsideTheAlphabet) {
  TIdUUDecoder decoder;
  EXPECT_THROW(RunCoder(decoder, "BEGIN 644 f\r\n#0V%~\r\n`\r\nEND\r\n"), EIdTableNotFound);
}

} // namespace
