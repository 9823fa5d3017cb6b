#include <cstdio>

#include "base/strings.hpp"
#include "base/json_dom.hpp"
#include "ctl/ctl.hpp"
#include "proto/types.hpp"

namespace ctl {

namespace {

// Pads to width characters (code points, not bytes: names may be accented).
std::string padRight(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void labelled(std::string& out, std::string_view label, std::string_view value) {
  out += "  ";
  out += padRight(label, 14);
  out += ' ';
  out += value;
  out += '\n';
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

asio::awaitable<void> infoTask(const CommonFlags& flags, bool asJSON) {
  Session s = co_await dial(flags);
  proto::InvGet get{newSessionID(), *flags.device};
  std::string line = proto::line(proto::kInvGet, get);
  co_await mustSend(s, std::move(line), "send");

  proto::Envelope env;
  for (;;) {
    env = co_await mustRead(s);
    if (env.type == proto::kError) fatalf("[velmora] errore: {}", describeErr(env));
    if (env.type == proto::kInvData) break;
  }
  std::string text = asJSON ? inventoryJSON(env.data) + "\n" : inventoryText(decodeLenient<proto::Inventory>(env));
  writeFd(1, text);
  boost::system::error_code ignored;
  s.conn->lowest_layer().close(ignored);
}

}  // namespace

std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr std::string_view kUnits = "KMGTPE";
  std::size_t exp = 0;
  std::uint64_t div = 1024;
  for (std::uint64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

std::string humanDuration(std::int64_t s) {
  std::int64_t days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60;
  if (days > 0) return fmt::format("{}g {}h {}m", days, hours, minutes);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

std::string inventoryText(const proto::Inventory& inv) {
  std::string out = fmt::format("== Inventario device {} ==\n", inv.hostname);
  if (!inv.collected_utc.empty()) labelled(out, "rilevato", inv.collected_utc);
  if (auto os = std::string(base::trimSpace(inv.os + " " + inv.os_version)); !os.empty()) labelled(out, "OS", os);
  if (!inv.arch.empty()) labelled(out, "arch", inv.arch);
  if (!inv.kernel.empty()) labelled(out, "kernel", inv.kernel);
  labelled(out, "CPU", fmt::format("{} ({} core)", inv.cpu_model, inv.cpu_cores));
  if (inv.mem_total_bytes != 0)
    labelled(out, "RAM",
             fmt::format("{} totale, {} libera", humanBytes(inv.mem_total_bytes), humanBytes(inv.mem_free_bytes)));
  if (inv.uptime_sec > 0) labelled(out, "uptime", humanDuration(inv.uptime_sec));
  if (!inv.logged_user.empty()) labelled(out, "utente", inv.logged_user);
  if (!inv.agent_ver.empty()) labelled(out, "agente", inv.agent_ver);
  if (!inv.disks.empty()) {
    out += "  dischi:\n";
    for (const auto& d : inv.disks) {
      std::uint64_t used = d.total_bytes - d.free_bytes;
      std::string pct;
      if (d.total_bytes != 0)
        pct = fmt::format(" ({}% usato)",
                          static_cast<std::uint64_t>(static_cast<unsigned __int128>(used) * 100 / d.total_bytes));
      out += fmt::format("    {} {} / {}{} {}\n", padRight(d.mount, 6), humanBytes(used), humanBytes(d.total_bytes),
                         pct, d.fstype);
    }
  }
  if (!inv.net.empty()) {
    out += "  rete:\n";
    for (const auto& n : inv.net)
      out += fmt::format("    {} {}  [{}]\n", padRight(n.name, 10), join(n.addrs, ", "), n.mac);
  }
  return out;
}

std::string inventoryJSON(std::string_view data) {
  auto v = base::parseJson(data);
  if (!v || !v->is_object()) return "null";
  // Numbers as a generic decoder reads them: floating point, shortest form.
  return base::indentJson(*v, base::IndentOptions{.sortKeys = true, .numbersAsFloat = true});
}

void cmdInfo(std::vector<std::string> args) {
  base::FlagSet fs("info");
  CommonFlags flags = registerCommon(fs);
  auto* asJSON = fs.Bool("json", false, "stampa l'inventario JSON grezzo");
  fs.parseOrExit(args);

  asio::io_context io;
  runTask(io, infoTask(flags, *asJSON));
}

}  // namespace ctl
