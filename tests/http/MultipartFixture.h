// A multipart stream asked of a scripted server, and the library's reader
// over its body: what the reading and the skipping tests both start from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http/IdHTTP.h"
#include "http/IdMultipartReader.h"
#include "tests/support/FakeServer.h"

class MultipartStreamTest : public ::testing::Test {
protected:
  // Asks Server for the stream; the reader then reads its body.
  void Open(testsupport::FakeServer& Server) {
    Http.ReadTimeout = 2000;
    Http.OnTakeBody = [] { return true; };
    TMemoryStream Unread;
    Http.GetToStream("http://127.0.0.1:" + std::to_string(Server.Port()) + "/video", Unread);
    std::string Boundary;
    ASSERT_TRUE(TIdMultipartReader::BoundaryOf(Http.ResponseInfo->ContentType, Boundary));
    int64_t Length = 0;
    const TIdBodyFraming Framing = TIdMultipartReader::FramingOf(Http, Length);
    Reader = std::make_unique<TIdMultipartReader>(Http, Boundary, Framing, Length);
  }

  TIdHTTP Http{nullptr};
  std::unique_ptr<TIdMultipartReader> Reader;
};
