/*
 * Checks UniqueFd with real pipes: each test hands pipe ends to owners, then asks the kernel
 * whether the raw numbers are still open.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "gtest/gtest.h"

namespace rz::platform {
namespace {

// F_GETFD only reads the descriptor flags, so the probe changes nothing; it fails once the number
// is closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int Pipe(int* other) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  *other = p[1];
  return p[0];
}

TEST(UniqueFdTest, ClosesOnDestructionResetAndMoveAssignment) {
  int w;
  const int r = Pipe(&w);
  {
    UniqueFd a(r);
    UniqueFd b(w);
    EXPECT_TRUE(a && b);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), r);
    // Assigning over an owner closes what it held.
    moved = std::move(b);
    EXPECT_FALSE(IsOpen(r));
    EXPECT_EQ(moved.get(), w);
    EXPECT_TRUE(IsOpen(w));
  }
  // The moves emptied a and b, so only moved closes w here, once.
  EXPECT_FALSE(IsOpen(w));

  int w2;
  const int r2 = Pipe(&w2);
  UniqueFd c(r2);
  EXPECT_EQ(c.reset(w2), 0);
  EXPECT_FALSE(IsOpen(r2));
  EXPECT_TRUE(IsOpen(w2));
  EXPECT_EQ(c.reset(), 0);
  EXPECT_FALSE(IsOpen(w2));
  EXPECT_EQ(c.reset(), 0);  // nothing held: nothing to close
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorBackOpen) {
  int w;
  const int r = Pipe(&w);
  UniqueFd keep_w(w);
  int released;
  {
    UniqueFd a(r);
    released = a.release();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.get(), -1);
  }
  EXPECT_EQ(released, r);
  EXPECT_TRUE(IsOpen(r));
  // After release() no owner closes r, so the test must.
  close(r);
  EXPECT_FALSE(UniqueFd(-5).valid());
}

}  // namespace
}  // namespace rz::platform
