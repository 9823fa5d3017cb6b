// The agent control channel: greeting, heartbeat, in-band renewal, online
// marks; everything else an agent sends goes to the relay.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "proto/records.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace server {

namespace {

using std::chrono::steady_clock;
// Awaited operations report their error code in a tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared by handleAgent and the detached ping loop; stopped covers a timer that had already
// completed when cancel() was called.
struct Heartbeat {
  explicit Heartbeat(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

// Sends a ping every `every` until stopped or until a write fails. The loop holds its own
// shared_ptr, so the timer outlives handleAgent.
asio::awaitable<void> heartbeatLoop(std::shared_ptr<Heartbeat> hb, WriterPtr w, steady_clock::duration every) {
  for (;;) {
    hb->timer.expires_after(every);
    auto [ec] = co_await hb->timer.async_wait(kTuple);
    if (ec || hb->stopped) co_return;
    // stopped is checked again because it may have been set while the write was pending.
    if (!co_await w->write(proto::kPing, "", "") || hb->stopped) co_return;
  }
}

// For log lines only: "<nil>" when the greeting parsed but had the wrong type.
std::string text(const base::Result<proto::Envelope>& r) {
  return r ? "<nil>" : r.error().message();
}

}  // namespace

asio::awaitable<void> handleAgent(Server& s, StreamPtr conn, bool handshakeDone) {
  Closer closer{conn};
  if (!handshakeDone) {
    auto [ec] = co_await conn->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      base::logf("control handshake: {}", proto::streamError(ec).message());
      co_return;
    }
  }
  // The device identity is the certificate's common name; a missing one ends the connection
  // without a log line.
  std::string deviceID = peerCommonName(*conn);
  if (deviceID.empty()) co_return;
  auto dev = s.st->Device(deviceID);
  if (!dev) {
    base::logf("control: unknown device {}", deviceID);
    co_return;
  }

  auto writer = newWriter(conn);
  proto::LineReader<TlsStream> reader(*conn);
  // One period drives the greeting deadline and the ping interval, and three of them make the read
  // deadline.
  auto beat = std::chrono::duration_cast<steady_clock::duration>(s.heartbeat);
  // The greeting is bounded like every later line.
  auto hello = co_await proto::withDeadline(*conn, beat, proto::readBounded(reader, proto::kControlMaxLine));
  if (!hello || hello->type != proto::kHello) {
    base::logf("control: bad hello from {}: {}", deviceID, text(hello));
    co_return;
  }

  // Marked online before the ack; the mark is undone if the ack cannot be written.
  s.st->MarkSeen(deviceID, true);
  s.audit("SESSION OPEN device={} host={} remote={}", deviceID, base::quote(dev->hostname), remoteAddr(*conn));
  base::logf("agent online: {} ({})", deviceID, dev->hostname);
  proto::HelloAck ack;
  ack.device_id = deviceID;
  ack.server_time_utc = base::formatRFC3339UTC(std::chrono::system_clock::now());
  ack.heartbeat_sec = std::chrono::duration_cast<std::chrono::seconds>(s.heartbeat).count();
  ack.code = dev->code;
  std::string ackLine = proto::line(proto::kHelloAck, ack);
  // Awaited, so the ack is on the wire before the hub can route anything to this writer.
  if (!co_await writer->send(std::move(ackLine))) {
    // Never registered: the device is not online through this connection.
    s.st->MarkSeen(deviceID, false);
    co_return;
  }
  // If the device was already connected, its entry now points at this writer. removeAgent below
  // only removes this very writer, so when an older connection closes later it leaves this one
  // registered.
  s.hub.addAgent(deviceID, writer);

  auto hb = std::make_shared<Heartbeat>(conn->get_executor());
  asio::co_spawn(conn->get_executor(), heartbeatLoop(hb, writer, beat), asio::detached);

  for (;;) {
    // Three heartbeat periods without any line from the agent end the session.
    auto line = co_await proto::withDeadline(*conn, 3 * beat, reader.readLine(proto::kControlMaxLine));
    if (!line) break;
    auto env = proto::scanEnvelope(*line);
    if (!env) break;
    // Posted, not awaited, so reading goes on at once.
    if (env->type == proto::kPing) {
      writer->post(proto::line(proto::kPong));
    } else if (env->type == proto::kPong) {
      s.st->MarkSeen(deviceID, true);
    } else if (env->type == proto::kCertRenew) {
      auto req = base::decodeJson<proto::CertRenew>(env->data);
      // A payload that does not decode is passed on as an empty CSR instead of being refused here.
      auto cert = s.ca.SignCSR(req ? req->csr_pem : std::string(), deviceID);
      if (!cert) {
        proto::ErrorMsg e;
        e.message = "rinnovo certificato: " + cert.error().message();
        writer->post(proto::line(proto::kError, e));
      } else {
        writer->post(proto::line(proto::kCertRenewed, proto::CertRenewed{*cert, s.ca.CertPEM}));
        s.audit("CERT RENEWED device={}", deviceID);
        base::logf("certificato rinnovato per device {}", deviceID);
      }
    } else if (env->type == proto::kBye) {
      break;
    } else {
      // Any other type is treated as a reply to an operator's session.
      co_await relayFromAgent(s, deviceID, env->type, env->id, env->data);
    }
  }

  // The heartbeat stops and the hub entry goes before the offline mark, so no new relay reaches a
  // closing connection.
  hb->stop();
  s.hub.removeAgent(deviceID, writer);
  s.st->MarkSeen(deviceID, false);
  s.audit("SESSION CLOSE device={} host={}", deviceID, base::quote(dev->hostname));
  base::logf("agent offline: {} ({})", deviceID, dev->hostname);
  writer->close();
}

}  // namespace server
