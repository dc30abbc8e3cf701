/*
 * Sets up signal handling for the whole process and runs work on a thread with a chosen stack.
 * prepare_signals has to run before other threads start, so that they inherit the blocked
 * termination set that wait_for_termination later takes with sigwait; run_with_stack holds its
 * caller until the body's thread has ended.
 */
#include "base/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <string>

#include "base/diag.hpp"

namespace base {

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepare_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked = termination_signals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void wait_for_termination() {
  sigset_t set = termination_signals();
  int sig = 0;
  // sigwait returns an error number instead of setting errno; any failure simply waits again.
  while (sigwait(&set, &sig) != 0) {
  }
}

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body, const char* name) {
  struct Job {
    const std::function<void()>* body;
    const char* name;
  } job{&body, name};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        const auto* j = static_cast<const Job*>(p);
        if (j->name != nullptr) pthread_setname_np(pthread_self(), j->name);
        const std::string what = std::string("a task on a thread of its own") +
                                 (j->name != nullptr ? std::string(" (") + j->name + ")" : "") + " failed";
        (void)run_guarded(what, *j->body);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace base
