/*
 * Checks the text that reaches Output through Printf and Println, using a logger that keeps each
 * message.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include "absl/time/time.h"

namespace rz {
namespace {

class CaptureLogger : public Logger {
 public:
  void Output(std::string message) override { lines.push_back(std::move(message)); }
  std::vector<std::string> lines;
};

TEST(LoggerTest, PrintfAndPrintln) {
  CaptureLogger l;
  l.Printf("x=%d %s", 3, "y");
  l.Println("a", 1, "b", 2.5, absl::Milliseconds(1500));
  l.Println();
  ASSERT_EQ(l.lines.size(), 3u);
  // Printf passes its text on as formatted, whereas Println adds the line end itself.
  EXPECT_EQ(l.lines[0], "x=3 y");
  EXPECT_EQ(l.lines[1], "a 1 b 2.5 1.5s\n");
  EXPECT_EQ(l.lines[2], "\n");
}

}  // namespace
}  // namespace rz
