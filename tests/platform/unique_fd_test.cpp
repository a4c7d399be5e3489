/*
 * Tests how UniqueFd owns a descriptor through moves, reset, release and close, using fcntl to
 * check whether a descriptor number is still open.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::UniqueFd;

// F_GETFD returns -1 only when the number is not an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a new pipe.
std::pair<int, int> make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  return {ends[0], ends[1]};
}

TEST(UniqueFd, TheLastOwnerClosesAndAMovedFromOneDoesNot) {
  const auto [read_end, write_end] = make_pipe();
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    // A moved-from owner holds -1, so moving out of first again hands over nothing and closes
    // nothing.
    EXPECT_EQ(first.get(), -1);
    UniqueFd third;
    third = std::move(second);
    { UniqueFd gone = std::move(first); }
    EXPECT_TRUE(is_open(read_end));
    EXPECT_EQ(third.get(), read_end);
    third.reset(write_end);
    EXPECT_FALSE(is_open(read_end)) << "reset closes what it held";
    EXPECT_TRUE(is_open(write_end));
  }
  EXPECT_FALSE(is_open(write_end));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
  const auto [read_end, write_end] = make_pipe();
  ::close(write_end);
  int raw = -1;
  {
    UniqueFd fd(read_end);
    // release returns the number and leaves the owner empty, so its destructor does not close the
    // descriptor.
    raw = fd.release();
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(raw, read_end);
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFd, CloseGivesTheErrorOfTheCloseOnce) {
  const auto [read_end, write_end] = make_pipe();
  UniqueFd fine(write_end);
  EXPECT_EQ(fine.close(), 0);
  EXPECT_FALSE(is_open(write_end));
  EXPECT_EQ(fine.close(), 0) << "nothing left to close";

  UniqueFd stale(read_end);
  ::close(read_end);  // closed behind its owner's back: the owner's close reports it
  // close reports the errno of the failed close, here EBADF, and still leaves the owner empty.
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.get(), -1);
}

}  // namespace
