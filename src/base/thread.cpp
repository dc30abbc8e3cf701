/*
 * Starts one pthread with a chosen stack size and name, runs the caller's function on it and
 * blocks until it ends. The Job record lives on the caller's stack and points at the caller's
 * function; the join before returning keeps both alive while the new thread reads them.
 */
#include "base/thread.hpp"

#include <pthread.h>

namespace base {

namespace {

struct Job {
  const std::function<void()>* body;
  const char* name;
  bool finished = false;
};

void* entry(void* p) {
  auto* job = static_cast<Job*>(p);
  pthread_setname_np(pthread_self(), job->name);
  try {
    (*job->body)();
    // Set only after `body` returns normally, so a thrown exception leaves the default false and
    // run_on_thread answers false.
    job->finished = true;
  } catch (...) {
    job->finished = false;
  }
  return nullptr;
}

}  // namespace

bool run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& body) {
  Job job{&body, name};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return job.finished;
}

}  // namespace base
