// The operator channel and the relay: authentication, roles, guest calls,
// session binding, and routing replies back to the operator that asked.
#include <openssl/crypto.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asio/blocking.hpp"
#include "auth/auth.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "proto/records.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace server {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The first line, the authentication, must arrive within this time.
constexpr auto kAuthWait = std::chrono::seconds(30);
constexpr std::string_view kGuestRole = "guest";

// Errors carry the session ID so the operator can match them to a request; connection-level
// refusals use an empty one.
std::string errorEnvelope(std::string_view sessionID, std::string message) {
  proto::ErrorMsg e;
  e.session_id = std::string(sessionID);
  e.message = std::move(message);
  return proto::line(proto::kError, e);
}

std::string closeEnvelopeFor(std::string_view closeType, const std::string& sessionID) {
  proto::ShellClose c;  // {"session_id": ...} for either close type
  c.session_id = sessionID;
  return proto::line(closeType, c);
}

// Screen open and inventory need only viewer; every other open type needs operator.
std::string_view requiredRole(std::string_view type) {
  if (type == proto::kScreenOpen || type == proto::kInvGet) return auth::kViewer;
  return auth::kOperator;
}

// Only shell and screen sessions get a close sent to the agent when their operator leaves; empty
// means none is sent.
std::string_view closeTypeFor(std::string_view type) {
  if (type == proto::kShellOpen) return proto::kShellClose;
  if (type == proto::kScreenOpen) return proto::kScreenClose;
  return {};
}

// The compare time does not depend on where the bytes differ; a length mismatch returns early.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The fields every open request shares.
struct OpenTarget {
  std::string device_id;
  std::string password;
  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("device_id", &OpenTarget::device_id),
                      base::jsonField("password", &OpenTarget::password)};
  }
};

// A payload that does not decode gives empty fields, and an empty device ID finds no agent.
OpenTarget openTarget(std::string_view data) {
  auto t = base::decodeJson<OpenTarget>(data);
  return t ? *t : OpenTarget{};
}

struct Identity {
  std::string role;
  std::string name;
};

// Password checks from one address take turns, each after the penalty of the
// one before: parallel connections get no more key derivations than the
// lock-out allows one after another.
class PasswordTurns {
  // One per address, shared by that address's turns and erased when its last turn ends.
  struct Gate {
    explicit Gate(asio::any_io_executor ex) : slot(std::move(ex), 1) {}
    // A capacity of one: the single buffered message marks the turn as taken.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
    int users = 0;  // turns waiting or running, under mu_
  };

 public:
  // Held while one check runs; the next waiting check goes on when it ends.
  class Turn {
   public:
    // The turn is counted under mu_ before it waits, so the gate stays in the map while any turn
    // for the address waits.
    Turn(PasswordTurns& q, std::string ip, asio::any_io_executor ex) : q_(q), ip_(std::move(ip)) {
      std::lock_guard lk(q_.mu_);
      auto& g = q_.gates_[ip_];
      if (!g) g = std::make_shared<Gate>(std::move(ex));
      ++g->users;
      gate_ = g;
    }
    ~Turn() {
      // Receiving the one buffered message frees the slot and lets the next waiting send complete.
      // A turn destroyed while still waiting never took the slot and does not receive.
      if (held_) gate_->slot.try_receive([](boost::system::error_code) {});
      std::lock_guard lk(q_.mu_);
      // When the last turn ends the entry goes; a later check builds a fresh gate.
      if (--gate_->users == 0) q_.gates_.erase(ip_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    asio::awaitable<void> wait() {
      // The one-place buffer is the turn: a send waits while it is taken.
      co_await gate_->slot.async_send(boost::system::error_code{}, kTuple);
      held_ = true;
    }

   private:
    PasswordTurns& q_;
    std::string ip_;
    std::shared_ptr<Gate> gate_;
    bool held_ = false;
  };

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Gate>> gates_;
};

PasswordTurns& passwordTurns() {
  // One instance, built on first use, is shared by every operator connection.
  static PasswordTurns turns;
  return turns;
}

struct Login {
  std::optional<Identity> who;
  bool locked = false;  // the address was locked out while this one waited
};

// A username decides alone; then the administrator token; then a guest in
// open mode. A refusal has been penalised when this returns.
asio::awaitable<Login> authenticate(Server& s, const proto::Auth& a, const std::string& ip) {
  if (!a.username.empty()) {
    auto ex = co_await asio::this_coro::executor;
    PasswordTurns::Turn turn(passwordTurns(), ip, ex);
    co_await turn.wait();
    // Checked after the turn, so penalties from checks that ran while this one waited count.
    // locked tells the caller to log a lock-out instead of a denial.
    if (s.authLim.Exhausted(ip)) co_return Login{std::nullopt, true};
    // Key derivation is heavy: never on an I/O thread.
    auto verify = [&s, name = a.username, pass = a.password] {
      // Accounts added or removed by the `user` command count at once.
      if (auto r = s.users->reloadIfChanged(); !r) base::logf("operator accounts: {}", r.error());
      return s.users->Verify(name, pass);
    };
    auto role = co_await vasio::runBlocking(std::move(verify));
    if (!role) {
      // A wrong password costs 3, an unknown guest code costs 1.
      s.authLim.Penalize(ip, 3);
      co_return Login{};
    }
    co_return Login{Identity{*role, a.username}};
  }
  // A non-empty token that does not match falls through to the penalty, so a guest request
  // carrying a token is refused.
  if (!a.token.empty() && equalConstantTime(a.token, s.adminToken)) co_return Login{Identity{"admin", "admin-token"}};
  // Guests are accepted only in open mode.
  if (a.guest && s.open && a.token.empty()) co_return Login{Identity{std::string(kGuestRole), "guest"}};
  s.authLim.Penalize(ip, 3);
  co_return Login{};
}

// The open request's payload with "device_id" set to the device and "guest"
// added; every other member kept.
base::Result<std::string> rewriteGuestPayload(std::string_view data, const std::string& deviceID) {
  // Members keep their raw text, ordered by their last occurrence. For example
  // {"a":1,"device_id":"x","a":2,"b":3} becomes {"a":2,"b":3,"device_id":<device>,"guest":true}.
  base::JsonReader r(data);
  std::vector<std::pair<std::string, std::string_view>> members;
  std::string keyScratch;
  if (r.peek() != '{' || !r.beginObject()) return base::failf("not an object");
  for (;;) {
    std::string_view key, raw;
    bool more = false;
    if (!r.nextMember(key, keyScratch, more)) return base::fail(r.takeError());
    if (!more) break;
    // raw is the value's exact text as a view into data, copied unchanged into the output.
    if (!r.skipValue(&raw)) return base::fail(r.takeError());
    std::string k(key);
    // The client's own device_id and guest are dropped, so it can choose neither.
    if (k == "device_id" || k == "guest") continue;
    std::erase_if(members, [&](const auto& m) { return m.first == k; });  // the last one wins
    members.emplace_back(std::move(k), raw);
  }
  std::string out;
  base::JsonWriter w(out);
  w.beginObject();
  for (const auto& [k, raw] : members) w.key(k).raw(raw);
  w.key("device_id").string(deviceID);
  w.key("guest").boolean(true);
  w.endObject();
  return out;
}

struct GuestResult {
  std::string payload;
  std::string refusal;
};

GuestResult guestOpen(Server& s, std::string_view type, std::string_view data, const std::string& ip) {
  auto refuse = [](std::string why) { return GuestResult{{}, std::move(why)}; };
  // Refused when the address is locked out or over its call rate; this refusal adds no penalty.
  if (s.authLim.Exhausted(ip) || !s.callLim.Allow(ip)) return refuse("troppe chiamate, riprova più tardi");
  auto [code, password] = openTarget(data);
  // For shell and file transfers only the password's presence is checked here.
  if (type == proto::kShellOpen || type == proto::kFileGetOpen || type == proto::kFilePutOpen) {
    if (password.empty()) return refuse("shell e file richiedono la password di accesso del dispositivo");
  } else if (type != proto::kScreenOpen) {
    return refuse("operazione non consentita");
  }
  // For guests, "device_id" carries a device code, which is normalised before the lookup.
  auto dev = s.st->DeviceByCode(store::NormalizeCode(code));
  if (!dev) {
    s.authLim.Penalize(ip, 1);
    return refuse("codice non raggiungibile");
  }
  // An offline device gets the same message as an unknown code.
  if (!s.hub.agent(dev->id)) return refuse("codice non raggiungibile");
  if (!s.ringLim.Allow(dev->id)) return refuse("il dispositivo ha ricevuto troppe chiamate, riprova più tardi");
  auto payload = rewriteGuestPayload(data, dev->id);
  if (!payload) return refuse("richiesta non valida");
  return GuestResult{std::move(*payload), {}};
}

}  // namespace

asio::awaitable<void> relayFromAgent(Server& s, const std::string& deviceID, std::string_view type,
                                     std::string_view id, std::string_view data) {
  // Agent lines are routed only by session ID; a line with no session, an unknown session or
  // another device's session is dropped.
  std::string sessionID = extractSessionID(data);
  if (sessionID.empty()) co_return;
  auto sess = s.hub.session(sessionID);
  if (!sess || sess->deviceID != deviceID) co_return;
  // A terminal line removes the session before it is forwarded, so no later line is routed to it.
  if (proto::IsAgentTerminal(type)) s.hub.removeSession(sessionID);
  std::string line = proto::encodeEnvelope(type, id, data);
  // mayWait is false, so a slow operator never holds up the agent's read loop.
  co_await relayTo(sess->op, std::move(line), false);
}

asio::awaitable<void> handleOperator(Server& s, StreamPtr conn, bool handshakeDone) {
  Closer closer{conn};
  if (!handshakeDone) {
    auto [ec] = co_await conn->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }
  std::string remote = remoteAddr(*conn);
  std::string ip = clientIP(remote);
  auto writer = newWriter(conn);
  proto::LineReader<TlsStream> reader(*conn);

  // A missing, late or non-auth first line closes the connection without a reply.
  auto first = co_await proto::withDeadline(*conn, kAuthWait, proto::readBounded(reader, proto::kOperatorMaxLine));
  if (!first || first->type != proto::kAuth) co_return;
  Login login;
  // A locked-out address skips decoding and checking entirely.
  if (s.authLim.Exhausted(ip)) {
    login.locked = true;
  } else {
    auto creds = proto::dataOrEmpty<proto::Auth>(*first);
    login = co_await authenticate(s, creds, ip);
    // A check that ended in lock-out is logged as locked below, not as denied.
    if (!login.who && !login.locked)
      s.audit("OPERATOR AUTH DENIED remote={} user={}", remote, base::quote(creds.username));
  }
  if (login.locked) {
    s.audit("OPERATOR LOCKED ip={}", ip);
    std::string refusal = errorEnvelope("", "troppi tentativi, riprova più tardi");
    // Awaited so the refusal is written before the connection closes.
    co_await writer->send(std::move(refusal));
    co_return;
  }
  auto& who = login.who;
  if (!who) {
    std::string refusal = errorEnvelope("", "autenticazione fallita");
    co_await writer->send(std::move(refusal));
    co_return;
  }
  std::string ackLine = proto::line(proto::kAuthAck, proto::AuthAck{true});
  co_await writer->send(std::move(ackLine));
  s.audit("OPERATOR CONNECT remote={} identity={} role={}", remote, who->name, who->role);
  bool guest = who->role == kGuestRole;

  // Every session ID this operator opened, including ones already ended; the cleanup checks the
  // hub again.
  std::vector<std::string> opened;
  // The agent connection each of this operator's sessions went to. Its
  // shells and uploads end with that connection, even if the device is back.
  std::unordered_map<std::string, WriterPtr> openedOn;
  for (;;) {
    auto line = co_await reader.readLine(proto::kOperatorMaxLine);
    if (!line) break;
    auto env = proto::scanEnvelope(*line);
    if (!env) break;

    if (proto::IsOperatorOpen(env->type)) {
      std::string rewritten;
      std::string sessionID = extractSessionID(env->data);
      if (guest) {
        auto g = guestOpen(s, env->type, env->data, ip);
        if (!g.refusal.empty()) {
          s.audit("CALL DENIED type={} remote={} reason={}", env->type, remote, base::quote(g.refusal));
          writer->post(errorEnvelope(sessionID, g.refusal));
          continue;
        }
        rewritten = std::move(g.payload);
      } else if (auto need = requiredRole(env->type); !auth::Allows(who->role, need)) {
        s.audit("RELAY DENIED type={} identity={} role={} need={}", env->type, who->name, who->role, need);
        writer->post(errorEnvelope(sessionID, fmt::format("permesso negato: richiede ruolo {}", need)));
        continue;
      }
      std::string_view payload = guest ? std::string_view(rewritten) : env->data;
      // For guests this is the device found from the code, otherwise the ID the operator sent.
      std::string deviceID = openTarget(payload).device_id;
      auto agentWriter = s.hub.agent(deviceID);
      if (!agentWriter) {
        writer->post(errorEnvelope(sessionID, "device not connected: " + deviceID));
        continue;
      }
      // Registered before the open is forwarded, so the agent's first reply finds the session. An
      // empty or duplicate ID is refused.
      if (!s.hub.addSession(sessionID, deviceID, writer, std::string(closeTypeFor(env->type)))) {
        s.audit("RELAY DENIED type={} session={} identity={} reason=sessione-duplicata", env->type, sessionID,
                who->name);
        writer->post(errorEnvelope(sessionID, "identificativo di sessione non valido"));
        continue;
      }
      opened.push_back(sessionID);
      // Records the agent connection the session opened on.
      openedOn.insert_or_assign(sessionID, agentWriter);
      s.audit("RELAY OPEN type={} session={} device={} identity={} role={}", env->type, sessionID, deviceID,
              who->name, who->role);
      std::string out = proto::encodeEnvelope(env->type, env->id, payload);
      // mayWait is true: while the agent's queue is over the high-water mark this operator's reads
      // pause.
      co_await relayTo(agentWriter, std::move(out), true);
      continue;
    }

    // Screen input from a role below operator is dropped without a reply; guests are not stopped
    // here.
    if (env->type == proto::kScreenInput && !guest && auth::rank(who->role) < auth::rank(auth::kOperator)) continue;

    std::string sessionID = extractSessionID(env->data);
    if (sessionID.empty()) continue;
    auto sess = s.hub.session(sessionID);
    // Only the operator that opened a session may send on it.
    if (!sess || sess->op != writer) continue;
    auto agentWriter = s.hub.agent(sess->deviceID);
    auto was = openedOn.find(sessionID);
    bool terminal = proto::IsOperatorTerminal(env->type);
    // Forwarded only while the device's current connection is the one the session opened on; after
    // a reconnect the hub holds a new writer and the old session's lines no longer reach the
    // device.
    if (agentWriter && was != openedOn.end() && was->second == agentWriter) {
      std::string out = proto::encodeEnvelope(env->type, env->id, env->data);
      co_await relayTo(agentWriter, std::move(out), true);
    } else if (!terminal) {
      // The agent went away with the session: without an answer the
      // operator would wait for ever (an upload for its "file.put.ok").
      s.audit("RELAY CLOSE type={} session={} reason=dispositivo-disconnesso", env->type, sessionID);
      s.hub.removeSession(sessionID);
      openedOn.erase(sessionID);
      writer->post(errorEnvelope(sessionID, "device not connected: " + sess->deviceID));
      continue;
    }
    // A terminal line ends the session whether it was forwarded or the agent had already gone.
    if (terminal) {
      s.audit("RELAY CLOSE type={} session={}", env->type, sessionID);
      s.hub.removeSession(sessionID);
      openedOn.erase(sessionID);
    }
  }

  // Sessions the agent already ended are gone from the hub and skipped; the rest get their close
  // type, when they have one, and are removed.
  for (const auto& id : opened) {
    auto sess = s.hub.session(id);
    if (!sess || sess->op != writer) continue;
    if (!sess->closeType.empty())
      if (auto agentWriter = s.hub.agent(sess->deviceID)) agentWriter->post(closeEnvelopeFor(sess->closeType, id));
    s.hub.removeSession(id);
  }
  s.audit("OPERATOR DISCONNECT remote={}", remote);
  writer->close();
}

}  // namespace server
