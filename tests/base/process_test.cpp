#include "base/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <chrono>

namespace {

using namespace std::chrono_literals;

base::Command sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

TEST(Process, CollectsBothOutputsAndTheExitCode) {
  auto r = base::run(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->success());
}

// Descriptors above 2 that a child would inherit from this process (whatever the test runner handed us).
int inheritable_fds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().native());
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) ++n;
  }
  return n;
}

TEST(Process, StandardInputIsNullAndOnlyStandardStreamsAreInherited) {
  // An inherited terminal or socket would stall ffmpeg or leak into it; a busy sibling's pipes must not leak either.
  base::Command busy = sh("sleep 5");
  busy.stdin_pipe = true;
  auto sibling = base::Child::spawn(busy);
  ASSERT_TRUE(sibling);
  int before = inheritable_fds();
  auto r = base::run(sh("cat; ls /proc/self/fd | wc -l"), 5s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  // 0, 1, 2, what the runner gave us, and the descriptor ls uses to read the folder.
  EXPECT_EQ(r->out, std::to_string(3 + before + 1) + "\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto r = base::run({"/bin/echo", {"$(id)", "a b", ";", "*"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id) a b ; *\n");
}

TEST(Process, TimeOutKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto r = base::run(sh("sleep 30"), 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, MissingProgramIsAnError) {
  auto r = base::run({"/nonexistent/ffmpeg", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(base::run({"velmorak-no-such-program", {}}));
}

TEST(Process, WritingToAChildThatExitedFailsQuietly) {
  ::signal(SIGPIPE, SIG_IGN);
  base::Command c = sh("exit 0");
  c.stdin_pipe = true;
  auto child = base::Child::spawn(c);
  ASSERT_TRUE(child);
  child->wait();
  EXPECT_FALSE(child->write_stdin("q"));
}

TEST(Process, ChildHandleKillsWhatItStillOwns) {
  pid_t pid;
  {
    auto child = base::Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

}  // namespace
