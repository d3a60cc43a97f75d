/*
 * Recognises strands, makes new ones and counts usable processors. runs_serially knows exactly the
 * two strand types that new_strand can return, so a change to one has to be matched in the other
 * and in beneath_strands.
 */
#include "platform/async/executor.hpp"

#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform::async {

namespace asio = boost::asio;

bool runs_serially(const asio::any_io_executor& executor) noexcept {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<IoStrand>() != nullptr;
}

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    return IoStrand(asio::prefer(*plain, asio::execution::relationship.continuation));
  }
  // An executor that already has the continuation property is another type than the plain one and
  // is wrapped as it is.
  if (const auto* continuing = executor.target<ContinuingExecutor>()) return IoStrand(*continuing);
  return asio::make_strand(executor);
}

unsigned available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1U, std::thread::hardware_concurrency());
}

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (runs_serially(executor)) return executor;
  return new_strand(executor);
}

namespace {

// A type-erased strand may wrap another strand, hence the recursion; an IoStrand always sits
// directly on an io_context executor. Were a strand left underneath, work on the new one would
// still be serialized with it.
asio::any_io_executor beneath_strands(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return beneath_strands(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<IoStrand>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

asio::any_io_executor independent_strand(const asio::any_io_executor& executor) {
  return new_strand(beneath_strands(executor));
}

}  // namespace platform::async
