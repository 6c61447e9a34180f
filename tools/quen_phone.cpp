// quen-phone: a phone on the command line. Pairs with a desktop, backs up a folder, asks about
// backed-up files, fetches them back and reports a made-up status, over the same link library
// the desktop uses.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "phone/phone_client.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
namespace say = quen::texts::phone;
using namespace quen;
using namespace quen::phone;

namespace {

// Runs one command per call: main calls run, which parses the arguments, fills a Context and picks
// the command function. A command usually loads the state, talks to the desktop through a
// PhoneClient, saves what changed and prints its results on standard output. Failures travel up as
// exceptions to main, where describe turns them into a message and one of these exit codes. Code 1
// is returned rather than thrown, when a command went through but some of its files did not. A
// backup also writes the state during the run, on the thread owned by StateSaver.
enum Exit : int { ok = 0, someFailed = 1, badInput = 2, remoteFailure = 3, localFailure = 4 };

// A usage error: the message is printed with the usage hint.
struct UsageError {
  // This type does not derive from std::exception, so a handler for that lets it pass; describe
  // catches it by its own type.
  std::string message;
};

// ---- arguments -------------------------------------------------------------------------------

struct Arguments {
  std::string command;
  // What follows the command, in the order given.
  std::vector<std::string> positional;
  // Keyed by option name with the dashes. --output is filed under -o, so look up only -o.
  std::map<std::string, std::string> values;  // options with a value
  // -h is filed under --help.
  std::set<std::string> flags;                // options without one

  // An option given with an empty value, as in --name=, returns an empty string and not nullopt.
  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// The parser needs this set to know that the next argument belongs to the option. A new option
// goes here or in flagOptions, and in commandOptions for the commands that take it.
const std::set<std::string> valueOptions = {
    "--state",   "--address",       "--timeout",      "--name",        "--proof-from", "--device",
    "-o",        "--output",        "--system",       "--app",         "--photos",     "--videos",
    "--backed-up", "--total",       "--storage-total", "--storage-free", "--last-backup", "--run",
    "--run-bytes", "--connections", "--rate"};
const std::set<std::string> flagOptions = {"--sent-after", "--keep-folders", "--force", "--verifying", "--help", "-h"};

// Which options each command takes (besides --state, --address and --timeout).
const std::map<std::string, std::set<std::string>> commandOptions = {
    {"pair", {"--name"}},
    {"hello", {"--proof-from"}},
    {"backup", {"--sent-after", "--keep-folders", "--connections", "--rate"}},
    {"check", {}},
    {"verify", {}},
    {"catalog", {"--device"}},
    {"thumbs", {"--device", "-o", "--output", "--force"}},
    {"fetch", {"--device", "-o", "--output", "--force"}},
    {"info",
     {"--system", "--app", "--photos", "--videos", "--backed-up", "--total", "--storage-total", "--storage-free",
      "--last-backup", "--run", "--run-bytes", "--verifying"}},
    {"unpair", {}},
};

// Works in two passes: the loop sorts the arguments, and only then are the options checked against
// the command, since options may stand before it. The first argument that is no option becomes the
// command.
Arguments parseArguments(int argc, char** argv) {
  Arguments a;
  // Set by a bare "--", after which a name such as -x.jpg can be given as a path.
  bool onlyPositional = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!onlyPositional && arg == "--") {
      onlyPositional = true;
    } else if (!onlyPositional && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here because of the length test; it stays positional, and
      // readPayload takes it as standard input.
      std::string name = arg, inlineValue;
      bool hasInline = false;
      // Only long options split at the first equals sign: --rate=40MiB gives --rate and 40MiB,
      // while -o=x stays whole and ends up as an unknown option.
      if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
        hasInline = true;
      }
      if (valueOptions.count(name)) {
        if (!hasInline) {
          if (i + 1 >= argc) throw UsageError{name + " needs a value"};
          // The next argument is taken as it is, even when it begins with a dash, which is how a
          // negative number can be passed.
          inlineValue = argv[++i];
        }
        if (name == "--output") name = "-o";
        // When an option is repeated, the last value wins.
        a.values[name] = inlineValue;
      } else if (flagOptions.count(name) && !hasInline) {
        a.flags.insert(name == "-h" ? "--help" : name);
      } else {
        // Also reached by a flag with an inline value, such as --force=1.
        throw UsageError{"unknown option " + arg};
      }
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.positional.push_back(arg);
    }
  }
  // Returned before the command is looked at, so --help works with no command or an unknown one.
  if (a.flag("--help")) return a;
  if (a.command.empty()) throw UsageError{"no command given"};
  auto allowed = commandOptions.find(a.command);
  if (allowed == commandOptions.end()) throw UsageError{"unknown command " + a.command};
  auto check = [&](const std::string& name) {
    // The three options named here apply to every command and are therefore missing from
    // commandOptions.
    if (name != "--state" && name != "--address" && name != "--timeout" && !allowed->second.count(name))
      throw UsageError{a.command + " does not take " + name};
  };
  for (const auto& [name, v] : a.values) check(name);
  for (const auto& name : a.flags) check(name);
  return a;
}

// The whole text has to be the number: 12x, a leading space, a leading plus sign and a value
// beyond 64 bits are refused. Negative numbers pass, so a caller that needs a range checks it
// itself.
std::int64_t integerValue(const std::string& option, const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{option + " needs a whole number"};
  return value;
}

// std::stod throws when it finds no number or one out of range; the handler swallows that so that
// each failure ends in the same usage error. stod also accepts inf and nan, which the isfinite
// test refuses.
double numberValue(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    if (used == text.size() && std::isfinite(value)) return value;
  } catch (const std::exception&) {
  }
  throw UsageError{option + " needs a number"};
}

// A rate in bytes per second: a number with an optional unit K, M, G (powers of 1000) or KiB,
// MiB, GiB (powers of 1024), a trailing "B" allowed ("40MiB", "5M", "300KB", "2.5e6").
double rateValue(const std::string& text) {
  static const std::map<std::string, double> units = {
      {"", 1},         {"B", 1},       {"K", 1e3},     {"KB", 1e3},     {"KiB", 1024.0},
      {"M", 1e6},      {"MB", 1e6},    {"MiB", 1048576.0}, {"G", 1e9},   {"GB", 1e9},
      {"GiB", 1073741824.0}};
  // Splits at the first unit letter: 40MiB gives 40 and MiB, so 40 * 1048576 = 41943040. 2.5e6 has
  // no unit letter and stays whole, with the empty unit and its factor of 1.
  std::size_t end = text.find_first_of("KMGBi");
  std::string number = text.substr(0, end), unit = end == std::string::npos ? "" : text.substr(end);
  auto factor = units.find(unit);
  // Zero doubles as the mark for a number that could not be read, since the check below refuses it
  // anyway.
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(number, &used);
    if (used != number.size()) value = 0;
  } catch (const std::exception&) {
  }
  // The unit is tested first, because factor must not be dereferenced when it is the end iterator.
  // Writing !(value > 0) refuses NaN as well, and the product is tested because a large number
  // times its unit can overflow to infinity.
  if (factor == units.end() || !(value > 0) || !std::isfinite(value * factor->second))
    throw UsageError{"--rate needs a positive number of bytes per second, such as 40MiB"};
  return value * factor->second;
}

// "DONE/TOTAL".
std::pair<std::int64_t, std::int64_t> pairValue(const std::string& option, const std::string& text) {
  // 3/10 gives 3 and 10. A second slash is refused by integerValue, since in 1/2/3 the right part
  // is 2/3. The two numbers are not compared with each other.
  auto slash = text.find('/');
  if (slash == std::string::npos) throw UsageError{option + " needs DONE/TOTAL"};
  return {integerValue(option, text.substr(0, slash)), integerValue(option, text.substr(slash + 1))};
}

// ---- reporting failures ----------------------------------------------------------------------

struct Failure {
  // The exit code the process ends with if this failure is the one that stops it; for a single
  // file in a backup only the text is used.
  Exit exit;
  std::string text;
};

// Maps the reason strings of a refusal to texts for the user. An unlisted reason is appended to
// the general text, so it still reaches the user.
std::string refusalText(const std::string& reason) {
  if (reason == "notPaired") return std::string(say::refusedNotPaired);
  if (reason == "unpaired") return std::string(say::refusedUnpaired);
  if (reason == "notWritable") return std::string(say::refusedNotWritable);
  if (reason == "diskFull") return std::string(say::refusedDiskFull);
  if (reason == "damaged") return std::string(say::refusedDamaged);
  if (reason == "missing") return std::string(say::refusedMissing);
  return std::string(say::refusedOther) + reason;
}

// Rethrows the stored exception to sort it by type, which serves both main and the per-file
// failures of a backup. The pointer must not be null. The handlers are tried in order, so the one
// for std::exception has to stay last.
Failure describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UsageError& e) {
    return {badInput, e.message};
  } catch (const LinkError& e) {
    if (e.kind() == LinkError::Kind::refused) return {remoteFailure, refusalText(e.reason())};
    if (e.kind() == LinkError::Kind::closed) return {remoteFailure, std::string(say::closedByDesktop)};
    return {remoteFailure, std::string(say::linkFailed) + e.text()};
  } catch (const PhoneError& e) {
    using K = PhoneError::Kind;
    switch (e.kind()) {
      case K::badPayload: return {badInput, std::string(say::badPayload) + e.detail()};
      case K::badAddress: return {badInput, std::string(say::badAddress) + e.detail()};
      case K::notPaired: return {badInput, std::string(say::notPaired)};
      case K::unreachable: return {remoteFailure, std::string(say::cannotReach) + e.detail()};
      case K::wrongHome: return {remoteFailure, std::string(say::wrongHome) + e.detail()};
      case K::badReply: return {remoteFailure, std::string(say::badReply) + e.detail()};
      case K::badReceipt: return {remoteFailure, std::string(say::badReceipt) + e.detail()};
      case K::damaged: return {remoteFailure, std::string(say::damagedData) + e.detail()};
      // These details are printed without a prefix; the ones for the state file already begin with
      // its path.
      case K::badState:
      case K::localFile:
      case K::fileChanged: return {localFailure, e.detail()};
    }
    return {remoteFailure, e.what()};
  } catch (const std::exception& e) {
    return {localFailure, e.what()};
  }
}

// ---- shared steps ----------------------------------------------------------------------------

struct Context {
  Arguments args;
  // Set by run after parsing, from --state or the default path, before a command is called.
  fs::path statePath;
  // run fills in the address and timeouts; backupCommand adds the rate.
  ConnectOptions connect;
};

// A missing state file and a state without a home are the same to the user: not paired. An
// unreadable file throws badState instead. After this call state.home holds a value.
PhoneState loadPaired(const Context& c) {
  if (!fs::exists(c.statePath)) throw PhoneError(PhoneError::Kind::notPaired, "");
  PhoneState state = loadState(c.statePath);
  if (!state.home) throw PhoneError(PhoneError::Kind::notPaired, "");
  return state;
}

std::string readPayload(const std::string& argument) {
  if (argument != "-") return argument;
  std::string text((std::istreambuf_iterator<char>(std::cin)), {});
  return text;
}

// The key of both maps in the state. It is worked out from the text alone, apart from the current
// folder: in /home/u, ./a/../b.jpg becomes /home/u/b.jpg. Symbolic links are not resolved and the
// file need not exist. A different rule here would no longer match the keys in saved states.
std::string localKey(const fs::path& file) { return fs::absolute(file).lexically_normal().string(); }

// The recorded files named by the arguments (a local path or the desktop's path), or all.
std::vector<std::pair<std::string, BackedUpFile>> recordedFiles(const PhoneState& state,
                                                                const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, BackedUpFile>> out;
  if (names.empty()) {
    out.assign(state.receipts.begin(), state.receipts.end());
    return out;
  }
  for (const auto& name : names) {
    // The local path is tried first because it is the map's key; a desktop path needs the linear
    // search below.
    if (auto it = state.receipts.find(localKey(name)); it != state.receipts.end()) {
      out.emplace_back(*it);
      continue;
    }
    auto it = std::find_if(state.receipts.begin(), state.receipts.end(),
                           [&](const auto& entry) { return entry.second.path == name; });
    // One unknown name fails the whole command, and this happens before a connection is made.
    if (it == state.receipts.end()) throw UsageError{std::string(say::noRecordOf) + name};
    out.emplace_back(*it);
  }
  return out;
}

// Keeps the order of the files, because checkOrVerifyCommand matches answers to files by index.
std::vector<LinkFileRef> refsOf(const std::vector<std::pair<std::string, BackedUpFile>>& files) {
  std::vector<LinkFileRef> refs;
  for (const auto& [local, f] : files) refs.push_back({f.path, f.size, f.sha256});
  return refs;
}

// Uses this machine's time zone and drops the fraction of a second.
std::string localTime(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
  return buffer;
}

// Ends the conversation. What was asked for is done by then: a failure here changes nothing
// (the desktop ends the conversation when the connection goes away).
void farewell(PhoneClient& client) {
  try {
    if (client.isOpen()) client.bye();
  } catch (const std::exception&) {
  }
}

// Refuses to replace a file unless --force.
void mayWrite(const Context& c, const fs::path& file) {
  // symlink_status looks at the link itself, so a link whose target is missing also counts as an
  // existing file.
  if (!c.args.flag("--force") && fs::exists(fs::symlink_status(file)))
    throw UsageError{file.string() + std::string(say::exists)};
}

// ---- commands --------------------------------------------------------------------------------

int pairCommand(Context& c) {
  if (c.args.positional.size() != 1) throw UsageError{"pair needs one PAYLOAD"};
  // Parsed before the state is touched, so a bad payload changes nothing.
  LinkPairingCode code = parsePairingText(readPayload(c.args.positional[0]));
  // An unreadable state file is never replaced: it holds this phone's keys.
  std::optional<PhoneState> existing;
  if (fs::exists(c.statePath)) existing = loadState(c.statePath);
  // Pairing again reuses the stored keys; new ones are made only when there is no state file.
  PhoneState state = existing ? std::move(*existing) : PhoneState::create("quen-phone");
  if (auto name = c.args.value("--name")) state.name = *name;

  auto client = PhoneClient::pair(state, code, c.connect);
  // A copy, because an address may be added to it below.
  LinkPairedHome home = client->home();
  // An address needed to pair is needed later too: keep it first.
  if (c.connect.address &&
      std::find(home.addresses.begin(), home.addresses.end(), *c.connect.address) == home.addresses.end())
    home.addresses.insert(home.addresses.begin(), *c.connect.address);
  // Receipts speak of files on one particular desktop, so they go when the home's id differs.
  // Fingerprints describe local files and stay valid with another desktop.
  if (!state.home || state.home->id != home.id) state.receipts.clear();
  state.home = home;
  const Welcome w = client->welcome();
  // Saved before the goodbye and the output, so that neither can cost the pairing just made.
  saveState(state, c.statePath);
  farewell(*client);
  std::cout << say::pairedWith << w.name << " (id " << w.id;
  if (w.version) std::cout << ", version " << *w.version;
  std::cout << ")\n";
  return ok;
}

int helloCommand(Context& c) {
  if (!c.args.positional.empty()) throw UsageError{"hello takes no arguments"};
  std::optional<PhoneState> state;
  if (fs::exists(c.statePath)) state = loadState(c.statePath);
  // Without a state file the keys are made for this one conversation and not saved.
  LinkIdentity identity = state ? state->identity : LinkIdentity::generate();
  std::string name = state ? state->name : "quen-phone";
  LinkPairedHome home;
  std::optional<Bytes> proof;
  // The payload takes precedence over a stored home. The proof is computed from the pairing secret
  // and this phone's own public key, so it belongs to the identity used here.
  if (auto payload = c.args.value("--proof-from")) {
    LinkPairingCode code = parsePairingText(readPayload(*payload));
    home = homeFromCode(code);
    proof = pairingProof(code.s, identity.agreementPublic());
  } else if (state && state->home) {
    home = *state->home;
  } else {
    throw PhoneError(PhoneError::Kind::notPaired, "");
  }
  try {
    auto client = PhoneClient::open(identity, name, home, proof, c.connect);
    const Welcome& w = client->welcome();
    std::cout << "welcome name=" << w.name << " id=" << w.id << " version=" << w.version.value_or("")
              << " laptop=" << (w.laptop ? "true" : "false") << " address=" << client->reachedAt() << "\n";
    farewell(*client);
    return ok;
  } catch (const LinkError& e) {
    // A refusal is printed as a result line on standard output too, then rethrown so that main
    // still sets the message and the exit code.
    if (e.kind() == LinkError::Kind::refused) std::cout << "error reason=" << e.reason() << "\n";
    throw;
  }
}

// Saves the state file on a thread of its own during a backup, so that no conversation waits
// for its flushes (the results are recorded one at a time, while the conversations wait on each
// other). Each save writes the newest state handed over; a failed save is thrown by the next
// hand-over, or by finish().
class StateSaver {
 public:
  explicit StateSaver(fs::path file) : file_(std::move(file)) {}
  // Destroying a std::thread that is still joinable ends the program, so the thread is joined here
  // even when an exception skips finish().
  ~StateSaver() { stop(); }
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Copies the state under the lock, so the caller may go on changing its own. A state still
  // waiting in next_ is replaced, since the newer one contains what matters.
  void save(const PhoneState& state) {
    std::lock_guard hold(lock_);
    if (failure_) std::rethrow_exception(failure_);
    next_ = state;
    // Started by the first save, so a run that hands nothing over has no extra thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_one();
  }

  // Returns once what was handed over is saved; throws the failure of a save.
  void finish() {
    // The join inside stop() means the thread can no longer write failure_, which is why it is
    // read without the lock.
    stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      // The condition is checked before waiting and after each wake-up, so a notification sent
      // before this thread waits is not lost.
      changed_.wait(hold, [&] { return next_ || stopping_; });
      // Tested in place of stopping_, so a state handed over just before the stop is still
      // written.
      if (!next_) return;
      PhoneState state = std::move(*next_);
      // Moving out of an optional leaves it engaged; without the reset the loop would go on saving
      // a moved-from state.
      next_.reset();
      // The disk write runs without the lock, so save() does not have to wait for it.
      hold.unlock();
      std::exception_ptr error;
      try {
        saveState(state, file_);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      // The first failure is kept, and later saves do not clear it.
      if (error && !failure_) failure_ = error;
    }
  }

  // May be called twice, by finish() and then by the destructor: after the join the thread is no
  // longer joinable and the second call does nothing more.
  void stop() {
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  const fs::path file_;
  // Guards next_, failure_ and stopping_. stop() joins thread_ without it, so save() and finish()
  // must not be called at the same time.
  std::mutex lock_;
  std::condition_variable changed_;
  // The newest state not yet picked up by the thread; empty while there is nothing to write.
  std::optional<PhoneState> next_;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::thread thread_;
};

// Collects the files, offers them over one or more connections, records each result as it comes in
// and saves the state as it goes. Bad arguments and a missing pairing are reported before the
// folder is walked.
int backupCommand(Context& c) {
  if (c.args.positional.size() != 1) throw UsageError{"backup needs one DIR"};
  fs::path root = c.args.positional[0];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw UsageError{root.string() + " is not a folder"};
  std::int64_t connections = 1;
  if (auto v = c.args.value("--connections")) {
    connections = integerValue("--connections", *v);
    // The upper and lower bounds also make the later cast to unsigned exact.
    if (connections < 1 || connections > 64) throw UsageError{"--connections needs a number from 1 to 64"};
  }
  if (auto v = c.args.value("--rate")) c.connect.rate = rateValue(*v);
  PhoneState state = loadPaired(c);

  // Every regular file under the folder, in a stable order; symbolic links are not followed.
  std::vector<fs::path> files;
  int failedCount = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw PhoneError(PhoneError::Kind::localFile, root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) {
      std::cout << say::failed << "  " << root.string() << ": " << ec.message() << "\n";
      ++failedCount;
      break;
    }
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  // Fingerprints of files that are no longer under the folder are forgotten.
  const std::string rootKey = localKey(root) + "/";
  // A set, because the check below looks up each stored fingerprint in it.
  std::set<std::string> keys;
  for (const auto& file : files) keys.insert(localKey(file));
  // The state file is written again only when something in it changed (a folder backed up again
  // as it was costs no write and no flush).
  bool changed = std::erase_if(state.fingerprints, [&](const auto& entry) {
    return entry.first.starts_with(rootKey) && !keys.count(entry.first);
  }) > 0;

  std::vector<OfferItem> items;
  for (const auto& file : files) {
    OfferItem item{file, {}};
    item.options.fingerprintAfter = c.args.flag("--sent-after");
    fs::path relative = file.lexically_relative(root);
    // A file directly in the root has no parent path and gets no folder: 2024/05/a.jpg gives
    // 2024/05, a.jpg gives nothing.
    if (c.args.flag("--keep-folders") && relative.has_parent_path())
      item.options.folder = relative.parent_path().generic_string();
    if (auto known = state.fingerprints.find(localKey(file)); known != state.fingerprints.end())
      item.options.known = known->second;
    // Items are added in the order of files, and the callback below uses its index for both.
    items.push_back(std::move(item));
  }

  int storedCount = 0, haveCount = 0, hashedCount = 0;
  // Marks the files that got a result. Those still false after the run were not sent and count as
  // failed.
  std::vector<bool> reported(files.size(), false);
  auto lastSave = std::chrono::steady_clock::now();
  StateSaver saver(c.statePath);
  OfferRun run = offerOverConnections(state, items, static_cast<unsigned>(connections), c.connect,
                                      [&](std::size_t i, const OfferResult* r, std::exception_ptr failure) {
    // The callback gets either a result or a null pointer with the failure. A failed file is
    // counted and printed, and the run goes on.
    reported[i] = true;
    std::string relative = files[i].lexically_relative(root).generic_string();
    if (r) {
      std::string key = localKey(files[i]);
      // Stores a value and sets changed only if the map really differs afterwards. try_emplace
      // inserts a copy when the key is new; otherwise an equal value returns early and a different
      // one is replaced.
      auto keep = [&](auto& map, auto value) {
        auto [it, added] = map.try_emplace(key, value);
        if (!added && it->second == value) return;
        it->second = std::move(value);
        changed = true;
      };
      keep(state.receipts, r->receipt.file());
      // Pairs the file's stamp with the hash in the receipt, which the next backup passes along as
      // the known fingerprint.
      keep(state.fingerprints, KnownFingerprint{r->stamp, r->receipt.sha256});
      (r->had ? haveCount : storedCount)++;
      if (r->hashed) ++hashedCount;
      std::cout << (r->had ? say::alreadyThere : say::stored) << "  " << relative << " -> " << r->receipt.path << "\n";
    } else {
      ++failedCount;
      std::cout << say::failed << "  " << relative << ": " << describe(failure).text << "\n";
    }
    // Hands the state over at most about every two seconds, which bounds both the copying and how
    // much an interrupted run forgets.
    if (changed && std::chrono::steady_clock::now() - lastSave > std::chrono::seconds(2)) {
      saver.save(state);
      lastSave = std::chrono::steady_clock::now();
    }
  });
  // Has to come before the last saveState: the thread would otherwise write the same file at the
  // same time and could leave an older state behind.
  saver.finish();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (reported[i]) continue;
    std::cout << say::notSent << "  " << files[i].lexically_relative(root).generic_string() << "\n";
    ++failedCount;
  }
  // Covers the results that came in after the last hand-over, and dropped fingerprints when there
  // was none.
  if (changed) saveState(state, c.statePath);
  std::cout << storedCount << say::summaryStored << haveCount << say::summaryAlreadyThere << failedCount
            << say::summaryFailed << say::summaryHashed << hashedCount << say::summaryHashedEnd << "\n";
  // A lost conversation decides the exit code, ahead of someFailed. It is handled last, so the
  // results so far are already saved and summed up.
  if (run.lost) {
    Failure f = describe(run.lost);
    std::cerr << "quen-phone: " << f.text << "\n";
    return f.exit;
  }
  return failedCount ? someFailed : ok;
}

int checkOrVerifyCommand(Context& c, bool verify) {
  PhoneState state = loadPaired(c);
  auto files = recordedFiles(state, c.args.positional);
  // With nothing recorded, the command succeeds without connecting.
  if (files.empty()) {
    std::cout << say::noRecords << "\n";
    return ok;
  }
  auto refs = refsOf(files);
  auto client = PhoneClient::connect(state, c.connect);
  bool allGood = true;
  if (verify) {
    auto results = client->verify(refs);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Answers belong to files by index. Every answer other than ok makes the exit code
      // someFailed, and the answer itself is printed.
      allGood = allGood && results[i] == "ok";
      std::cout << results[i] << "  " << files[i].first << " -> " << files[i].second.path << "\n";
    }
  } else {
    auto present = client->check(refs);
    for (std::size_t i = 0; i < files.size(); ++i) {
      allGood = allGood && present[i];
      std::cout << (present[i] ? say::present : say::absent) << "  " << files[i].first << " -> "
                << files[i].second.path << "\n";
    }
  }
  farewell(*client);
  return allGood ? ok : someFailed;
}

int catalogCommand(Context& c) {
  if (!c.args.positional.empty()) throw UsageError{"catalog takes no arguments"};
  PhoneState state = loadPaired(c);
  auto client = PhoneClient::connect(state, c.connect);
  LinkCatalog catalog = client->catalog(c.args.value("--device"));
  farewell(*client);
  std::cout << "devices:";
  for (const auto& d : catalog.devices) std::cout << " " << d;
  std::cout << "\ndevice: " << catalog.device << " (" << catalog.files.size() << " files)\n";
  for (const auto& f : catalog.files) {
    char size[32];
    // Right-aligned to 12 columns. The cast gives the type that %lld expects, as std::int64_t is a
    // plain long on some platforms.
    std::snprintf(size, sizeof size, "%12lld", static_cast<long long>(f.s));
    std::cout << size << "  " << localTime(f.m) << "  " << f.p << "\n";
  }
  return ok;
}

int thumbsCommand(Context& c) {
  PhoneState state = loadPaired(c);
  fs::path folder = c.args.value("-o").value_or(".");
  auto device = c.args.value("--device");
  auto client = PhoneClient::connect(state, c.connect);
  std::vector<LinkFileRef> refs;
  // Without paths, the desktop's catalogue of the chosen device supplies the list; otherwise only
  // the named paths are asked for.
  if (c.args.positional.empty()) {
    for (const auto& f : client->catalog(device).files) refs.push_back({f.p, f.s, std::nullopt});
  } else {
    for (const auto& p : c.args.positional) {
      auto it = std::find_if(state.receipts.begin(), state.receipts.end(),
                             [&](const auto& entry) { return entry.second.path == p; });
      // The size comes from the receipt with this desktop path, or is 0 when there is no such
      // receipt.
      refs.push_back({p, it == state.receipts.end() ? 0 : it->second.size, std::nullopt});
    }
  }
  // Target names first, so that nothing is asked for when a file would be overwritten.
  std::vector<fs::path> targets;
  for (const auto& r : refs) {
    // Turning slashes into underscores puts all previews directly in one folder: DCIM/a.heic
    // becomes DCIM_a.heic.jpg.
    std::string flat = r.path;
    std::replace(flat.begin(), flat.end(), '/', '_');
    targets.push_back(folder / (flat + ".jpg"));
    mayWrite(c, targets.back());
  }
  auto previews = client->thumbs(refs, device);
  farewell(*client);
  // The error is not looked at, since opening a file in a missing folder fails below and is
  // reported there.
  std::error_code ec;
  fs::create_directories(folder, ec);
  bool allThere = true;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // A missing preview affects the exit code but does not stop the others.
    if (!previews[i]) {
      allThere = false;
      std::cout << say::noPreview << "  " << refs[i].path << "\n";
      continue;
    }
    std::ofstream out(targets[i], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(previews[i]->data()), static_cast<std::streamsize>(previews[i]->size()));
    // Closing flushes the buffer, so a full disk shows up in the check that follows.
    out.close();
    if (!out) throw PhoneError(PhoneError::Kind::localFile, targets[i].string() + ": cannot be written");
    std::cout << refs[i].path << " -> " << targets[i].string() << "\n";
  }
  return allThere ? ok : someFailed;
}

int fetchCommand(Context& c) {
  if (c.args.positional.size() != 1) throw UsageError{"fetch needs one PATH"};
  auto output = c.args.value("-o");
  if (!output) throw UsageError{"fetch needs -o FILE"};
  fs::path destination = *output;
  // Checked before the state is loaded or a connection made, so an existing file costs no
  // transfer.
  mayWrite(c, destination);
  PhoneState state = loadPaired(c);
  auto client = PhoneClient::connect(state, c.connect);
  FetchResult r = client->fetch(c.args.positional[0], destination, c.args.value("--device"));
  farewell(*client);
  std::cout << c.args.positional[0] << " -> " << destination.string() << " (" << r.size << " bytes, sha256 "
            << r.sha256 << ")\n";
  return ok;
}

int infoCommand(Context& c) {
  if (!c.args.positional.empty()) throw UsageError{"info takes no arguments"};
  PhoneState state = loadPaired(c);
  const auto& a = c.args;
  // Returns the option's number, or the fallback when the option was not given. A malformed number
  // is an error and does not fall back.
  auto integer = [&](const char* option, std::int64_t fallback) {
    auto v = a.value(option);
    return v ? integerValue(option, *v) : fallback;
  };
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  LinkPhoneInfo info;
  info.system = a.value("--system").value_or("iOS 17.5.1");
  info.app = a.value("--app").value_or("1.0 (quen-phone)");
  info.storageTotal = integer("--storage-total", 128'000'000'000);
  info.storageFree = integer("--storage-free", 41'000'000'000);
  info.photos = integer("--photos", 1200);
  info.videos = integer("--videos", 80);
  info.backedUp = integer("--backed-up", static_cast<std::int64_t>(state.receipts.size()));
  // Comes after photos and videos because its default is their sum: 1200 + 80 = 1280 with the
  // defaults, 90 with --photos 10.
  info.total = integer("--total", *info.photos + *info.videos);
  // Seconds since the epoch, with the present moment as the default.
  info.lastBackup = a.value("--last-backup") ? numberValue("--last-backup", *a.value("--last-backup")) : now;
  // A run is reported only if one of its three options was given. Parts that were not given keep
  // the defaults of LinkBackupRun.
  if (a.value("--run") || a.value("--run-bytes") || a.flag("--verifying")) {
    LinkBackupRun run;
    if (auto v = a.value("--run")) std::tie(run.done, run.total) = pairValue("--run", *v);
    if (auto v = a.value("--run-bytes")) std::tie(run.bytesDone, run.bytesTotal) = pairValue("--run-bytes", *v);
    if (a.flag("--verifying")) run.verifying = true;
    info.run = run;
  }
  // Connecting comes after the options are parsed, so a usage error is found without a
  // conversation.
  auto client = PhoneClient::connect(state, c.connect);
  client->info(info);
  farewell(*client);
  std::cout << say::infoSent << "\n";
  return ok;
}

int unpairCommand(Context& c) {
  if (!c.args.positional.empty()) throw UsageError{"unpair takes no arguments"};
  PhoneState state = loadPaired(c);
  auto client = PhoneClient::connect(state, c.connect);
  // Copied before unpairing, as the message at the end needs it.
  std::string name = client->welcome().name;
  // If this throws, the lines below are skipped and the stored pairing stays, so the command can
  // be run again.
  client->unpair();
  // The keys stay: pairing again later keeps the same phone id.
  state.home.reset();
  // The receipts go with the home they belong to; fingerprints stay, as they describe local files.
  state.receipts.clear();
  saveState(state, c.statePath);
  std::cout << say::unpairedFrom << name << "\n";
  return ok;
}

int run(int argc, char** argv) {
  Context c{parseArguments(argc, argv), {}, {}};
  // Handled first, so the help needs neither a state file nor a valid address.
  if (c.args.flag("--help")) {
    std::cout << say::usage;
    return ok;
  }
  c.statePath = c.args.value("--state") ? fs::path(*c.args.value("--state")) : defaultStatePath();
  if (auto address = c.args.value("--address")) {
    // Called only for its exception: the text is checked here and kept in its original form.
    parseAddress(*address);
    c.connect.address = *address;
  }
  if (auto timeout = c.args.value("--timeout")) {
    double seconds = numberValue("--timeout", *timeout);
    if (!(seconds > 0)) throw UsageError{"--timeout needs a positive number"};
    c.connect.timeout = seconds;
    // A short --timeout lowers the connect timeout too, but a long one does not raise it: from 10,
    // --timeout 3 gives 3 and --timeout 60 leaves 10.
    c.connect.connectTimeout = std::min(c.connect.connectTimeout, seconds);
  }
  const std::string& command = c.args.command;
  if (command == "pair") return pairCommand(c);
  if (command == "hello") return helloCommand(c);
  if (command == "backup") return backupCommand(c);
  if (command == "check") return checkOrVerifyCommand(c, false);
  if (command == "verify") return checkOrVerifyCommand(c, true);
  if (command == "catalog") return catalogCommand(c);
  if (command == "thumbs") return thumbsCommand(c);
  if (command == "fetch") return fetchCommand(c);
  if (command == "info") return infoCommand(c);
  if (command == "unpair") return unpairCommand(c);
  // parseArguments has already refused names outside commandOptions, so this is reached only by a
  // command listed there without a branch here.
  throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    Failure f = describe(std::current_exception());
    std::cerr << "quen-phone: " << f.text << "\n";
    // The hint is printed only for errors the user can mend on the command line.
    if (f.exit == badInput) std::cerr << "Try quen-phone --help.\n";
    return f.exit;
  }
}
