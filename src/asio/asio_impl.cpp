// The one translation unit that holds Boost.Asio's and Boost.Beast's compiled parts.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#include "asio/blocking.hpp"

namespace vasio {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(16);
  return pool;
}

}  // namespace vasio
