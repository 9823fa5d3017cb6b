// The one translation unit that holds Boost.Asio's and Boost.Beast's compiled parts.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <malloc.h>

#include "asio/blocking.hpp"

namespace vasio {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(64);
  return pool;
}

void tuneAllocator() {
  // Lines are bounded to 16 MiB; up to 64 MiB of freed heap stays with the process.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace vasio
