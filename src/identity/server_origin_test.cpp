#include "identity/server_origin.h"

#include <gtest/gtest.h>

namespace torvik::identity {
namespace {

TEST(ServerOriginTest, OneServerHasOneOriginHoweverItIsWritten) {
  const struct {
    const char* base_url;
    const char* want;
  } cases[] = {
      {"https://svc.example", "https://svc.example"},
      {"HTTPS://Svc.EXAMPLE", "https://svc.example"},
      {"https://svc.example:443", "https://svc.example"},
      {"https://svc.example:0443/", "https://svc.example"},
      {" https://svc.example/api/v1/?q=1#top \n", "https://svc.example"},
      {"https://user:secret@svc.example", "https://svc.example"},
      {"http://svc.example:80", "http://svc.example"},
      // A port that is not the scheme's default is part of the name.
      {"http://svc.example:443", "http://svc.example:443"},
      {"https://svc.example:80", "https://svc.example:80"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://svc.example:", "https://svc.example"},
      // Not a URL with a host: the text stands for itself.
      {"", ""},
      {"  ", ""},
      {"svc.example:8080", "svc.example:8080"},
      {"not a url//", "not a url"},
      {"mailto:a@svc.example", "mailto:a@svc.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerOrigin(c.base_url), c.want) << '"' << c.base_url << '"';
  }
}

}  // namespace
}  // namespace torvik::identity
