// Options for outputs a build lacks (build_features.h): --help says so, and
// giving one stops the parse with the reason, for options with a value and
// for flags alike.
#include "tools/peer/cli/build_features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbitune::peer {
namespace {

TEST(BuildFeatures, AnOptionMissingFromTheBuildSaysSoInHelpAndFailsWhenGiven) {
  struct Case {
    std::vector<const char*> argv;
    bool fails;
  };
  const Case cases[] = {
      {{"peer", "--mqtt", "mqtt://127.0.0.1"}, true},
      {{"peer", "--record"}, true},
      {{"peer", "--record", "--mqtt", "x"}, true},
      {{"peer", "--count", "3"}, false},  // the others are untouched
      {{"peer"}, false},
  };
  for (const Case& c : cases) {
    CLI::App app{"test"};
    std::string url;
    bool record = false;
    int count = 0;
    unavailable_in_this_build(app.add_option("--mqtt", url, "publish to a broker"),
                              "the MQTT output", "libmosquitto");
    unavailable_in_this_build(app.add_flag("--record", record, "record a capture"), "recording",
                              "libpcap");
    app.add_option("--count", count, "stop after N");

    const std::string help = app.help();
    EXPECT_NE(help.find("publish to a broker [not in this build: needs libmosquitto]"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("record a capture [not in this build: needs libpcap]"), std::string::npos)
        << help;

    const std::string args = c.argv.size() > 1 ? c.argv[1] : "(none)";
    if (c.fails) {
      try {
        app.parse(static_cast<int>(c.argv.size()), c.argv.data());
        ADD_FAILURE() << args << " parsed";
      } catch (const CLI::ValidationError& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.find("is not in this build of orbitune-peer (built without lib") !=
                    std::string::npos)
            << what;
      }
    } else {
      EXPECT_NO_THROW(app.parse(static_cast<int>(c.argv.size()), c.argv.data())) << args;
      EXPECT_TRUE(url.empty());
      EXPECT_FALSE(record);
    }
  }
}

}  // namespace
}  // namespace orbitune::peer
