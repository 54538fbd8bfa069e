// Options for what a build lacks (build_features.h): --help says so, and
// giving one stops the parse with the reason, for options with a value and
// for flags alike; for an option of which only some values need what is
// missing (a URL's scheme), only those.
#include "tools/peer/cli/build_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbitune::peer {
namespace {

// Each case is an argv with a flag for whether parsing must throw; the two options missing from
// the build fail alone and together, while an available option or no option at all parses.
TEST(BuildFeatures, AnOptionMissingFromTheBuildSaysSoInHelpAndFailsWhenGiven) {
  struct Case {
    std::vector<const char*> argv;
    bool fails;
  };
  const Case cases[] = {
      {{"peer", "--mqtt-ca", "ca.pem"}, true},
      {{"peer", "--record"}, true},
      {{"peer", "--record", "--mqtt-ca", "x"}, true},
      {{"peer", "--count", "3"}, false},  // the others are untouched
      {{"peer"}, false},
  };
  for (const Case& c : cases) {
    // A fresh app and fresh variables for every case, so one case's parse leaves nothing behind
    // for the next.
    CLI::App app{"test"};
    std::string ca;
    bool record = false;
    int count = 0;
    unavailable_in_this_build(app.add_option("--mqtt-ca", ca, "the broker's CA"),
                              "TLS to the broker", "OpenSSL");
    unavailable_in_this_build(app.add_flag("--record", record, "record a capture"), "recording",
                              "libpcap");
    app.add_option("--count", count, "stop after N");

    // Help is checked in every case, before parsing: the missing feature's note is appended to the
    // option's own description.
    const std::string help = app.help();
    EXPECT_NE(help.find("the broker's CA [not in this build: needs OpenSSL]"), std::string::npos)
        << help;
    EXPECT_NE(help.find("record a capture [not in this build: needs libpcap]"), std::string::npos)
        << help;

    // Labels failure messages with the first argument, or "(none)" when argv holds only the
    // program name.
    const std::string args = c.argv.size() > 1 ? c.argv[1] : "(none)";
    if (c.fails) {
      try {
        app.parse(static_cast<int>(c.argv.size()), c.argv.data());
        // Reached only if parse returned, that is, if an option missing from the build was
        // accepted.
        ADD_FAILURE() << args << " parsed";
      } catch (const CLI::ValidationError& e) {
        const std::string what = e.what();
        // Matched only up to the reason's opening parenthesis, so one check covers both options
        // and the case that gives both.
        EXPECT_TRUE(what.find("is not in this build of orbitune-peer (built without ") !=
                    std::string::npos)
            << what;
      }
    } else {
      EXPECT_NO_THROW(app.parse(static_cast<int>(c.argv.size()), c.argv.data())) << args;
      // The passing cases give neither missing option, so their variables keep their defaults.
      EXPECT_TRUE(ca.empty());
      EXPECT_FALSE(record);
    }
  }
}

TEST(BuildFeatures, OnlyTheValuesWithAMissingSchemeAreRefused) {
  struct Case {
    const char* url;
    bool fails;
  };
  const Case cases[] = {
      {"mqtts://broker.example", true},
      {"mqtts://127.0.0.1:8883", true},
      {"mqtt://127.0.0.1:1883", false},
      {"mqtt://mqtts.example", false},  // the scheme alone counts
  };
  for (const Case& c : cases) {
    CLI::App app{"test"};
    std::string url;
    value_unavailable_in_this_build(app.add_option("--mqtt", url, "publish to a broker"),
                                    "mqtts://", "TLS to the broker", "OpenSSL");
    const std::string help = app.help();
    EXPECT_NE(help.find("publish to a broker [mqtts://... not in this build: needs OpenSSL]"),
              std::string::npos)
        << help;

    const std::vector<const char*> argv = {"peer", "--mqtt", c.url};
    if (c.fails) {
      try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        ADD_FAILURE() << c.url << " parsed";
      } catch (const CLI::ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("TLS to the broker is not in this build of "
                                             "orbitune-peer (built without OpenSSL)"),
                  std::string::npos)
            << e.what();
      }
    } else {
      EXPECT_NO_THROW(app.parse(static_cast<int>(argv.size()), argv.data())) << c.url;
      // An accepted value reaches the bound variable as given.
      EXPECT_EQ(url, c.url);
    }
  }
}

}  // namespace
}  // namespace orbitune::peer
