/*
 * Checks the steps taken before a network library is loaded: rebuilding the module search path,
 * quieting the library's log through the environment, and printing a list of paths.
 */
#include <od_pred/host/module_search_path.h>
#include <od_pred/host/network_logging.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace odp {
namespace {

TEST(Startup, SearchPathPutsTheLibraryFirstAndDropsOtherBuilds) {
  std::vector<std::string> previous = {"/opt/A", "/home/u/caffe-fast-rcnn/python",
                                       "/usr/lib/caffe-bvlc/python", "/opt/B"};
  // Both caffe entries are dropped wherever the name stands in them, and the others keep their
  // order.
  EXPECT_EQ(rebuild_search_path("/opt/frcnn", previous),
            (std::vector<std::string>{"/opt/frcnn/python", "/opt/A", "/opt/B"}));
  // Only the previous entries are tested, never the new first one.
  EXPECT_EQ(rebuild_search_path("/x/caffe-fast-rcnn", previous),
            (std::vector<std::string>{"/x/caffe-fast-rcnn/python", "/opt/A", "/opt/B"}));
  EXPECT_EQ(rebuild_search_path("/r/", {}), std::vector<std::string>{"/r/python"});
  // The tests are case-sensitive substring tests.
  EXPECT_EQ(rebuild_search_path("/r", {"/Caffe-BVLC"}).size(), 2u);
}

TEST(Startup, SilencingSetsTheLibraryLogLevel) {
  silence_network_logging();
  const char* v = std::getenv("GLOG_minloglevel");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "3");
}

TEST(Startup, ListReprQuotesEachEntry) {
  EXPECT_EQ(list_repr({}), "[]");
  EXPECT_EQ(list_repr({"a", "/b c"}), "['a', '/b c']");
}

}  // namespace
}  // namespace odp
