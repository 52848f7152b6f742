#include "http/IdURI.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SplitCase {
  const char* URL;
  const char* Scheme;
  const char* Host;
  const char* Port;
  const char* Dir;
  const char* Resource;
  const char* Fragment;
};

TEST(IdURI, SplitURL) {
  const SplitCase cases[] = {
      {"http://cam.local/axis-cgi/jpg/image.cgi?resolution=4CIF", "http", "cam.local", "",
       "/axis-cgi/jpg/", "image.cgi?resolution=4CIF", ""},
      {"web://host:8080/a/b.cgi?x=1#top", "web", "host", "8080", "/a/", "b.cgi?x=1", "top"},
      {"web://host", "web", "host", "", "/", "", ""},
      {"web:\\\\host\\dir\\file.jpg", "web", "host", "", "/dir/", "file.jpg", ""},
      {"/images/a.jpg", "", "", "", "/images/", "a.jpg", ""},
      {"a.jpg", "", "", "", "/", "a.jpg", ""},
      {"host/path", "", "", "", "/host/", "path", ""},
      {"web://h/a?x=1/2", "web", "h", "", "/a?x=1/", "2", ""},
      {"web://h/a#b/c", "web", "h", "", "/a#b/", "c", ""},
      {"web://user:pw@h/x", "web", "user", "pw@h", "/", "x", ""},
      // The authority ends at a query or a fragment as well as at a "/".
      {"web://h:8080?x=1", "web", "h", "8080", "/", "?x=1", ""},
      {"web://h?x=1/2", "web", "h", "", "/?x=1/", "2", ""},
      {"web://h#f", "web", "h", "", "/", "", "f"},
      // A "://" inside the query of a path is no scheme: the path stays on
      // this server instead of naming the host "other".
      {"/login?next=http://other/x", "", "", "", "/login?next=http://other/", "x", ""},
      {"a.jpg?u=web://other", "", "", "", "/a.jpg?u=web://", "other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    std::string scheme = "?", host = "?", dir = "?", resource = "?", port, fragment = "?";
    TIdURI::SplitURL(c.URL, scheme, host, dir, resource, port, fragment);
    EXPECT_EQ(scheme, c.Scheme);
    EXPECT_EQ(host, c.Host);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(dir, c.Dir);
    EXPECT_EQ(resource, c.Resource);
    EXPECT_EQ(fragment, c.Fragment);
  }
}

TEST(IdURI, PortTextIsOnlyWrittenWithAnAuthority) {
  std::string scheme, host, dir, resource, port = "8080", fragment;
  TIdURI::SplitURL("/next.jpg", scheme, host, dir, resource, port, fragment);
  EXPECT_EQ(port, "8080");
  TIdURI::SplitURL("web://h/x", scheme, host, dir, resource, port, fragment);
  EXPECT_EQ(port, "");
}

TEST(IdURI, ObjectForm) {
  TIdURI uri("web:\\\\h:81\\a\\b.jpg#f");
  EXPECT_EQ(uri.FullURL(), "web://h:81/a/b.jpg#f");
  EXPECT_EQ(uri.Scheme(), "web");
  EXPECT_EQ(uri.HostName(), "h");
  EXPECT_EQ(uri.PortText(), "81");
  EXPECT_EQ(uri.DirPath(), "/a/");
  EXPECT_EQ(uri.ResourceName(), "b.jpg");
  EXPECT_EQ(uri.Fragment(), "f");

  uri.SetFullURL("c\\d");
  EXPECT_EQ(uri.FullURL(), "c/d");
  EXPECT_EQ(uri.HostName(), "");
  EXPECT_EQ(uri.DirPath(), "/c/");
  EXPECT_EQ(uri.PortText(), "81"); // a path keeps the port of the URL before

  TIdURI empty;
  EXPECT_EQ(empty.FullURL(), "");
  EXPECT_EQ(empty.DirPath(), "");
}

} // namespace
