// Work that blocks (key derivation, synced disk writes, child waits) runs on
// a shared pool of threads, never on an I/O thread; the awaiting task resumes
// on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vasio {

// The process-wide pool. Its threads mostly wait on disks and children, so
// it has many more of them than there are cores: enrollments waiting for one
// shared store write each hold a thread, and the more wait, the more share it.
boost::asio::thread_pool& blockingPool();

// Sets the allocator up for streams of large lines (file chunks, screen
// frames): by default glibc gives the top of the heap back to the kernel
// after each one and maps lines of 128 KiB or more afresh, paying page
// faults and TLB flushes for every chunk. Called first by the roles that
// stream.
void tuneAllocator();

// Taken by reference and moved into the pool's task, so a call inside a
// co_await expression creates no temporary with a destructor (g++ 12 may
// destroy such temporaries of a co_await expression twice).
template <class F>
auto runBlocking(F&& f) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return boost::asio::co_spawn(
      blockingPool(), [f = std::forward<F>(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace vasio
