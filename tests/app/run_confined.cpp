// run-confined UNIT PROGRAM [ARGS...]: starts PROGRAM as the user unit UNIT would confine it, for
// what a process can do to itself without a service manager: NoNewPrivileges=, UMask=,
// SystemCallFilter= (groups expanded by `systemd-analyze syscall-filter`, the unit's lists applied
// in order), SystemCallErrorNumber= and RestrictAddressFamilies= (allow lists). Other settings are
// not applied. Exit status 125 when the unit or the filter cannot be read or set up.
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "run-confined: " << text << std::endl;
  std::exit(125);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> list;
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

// Every group systemd knows, with its members (system calls and groups), from one run of
// `systemd-analyze syscall-filter`.
std::map<std::string, std::vector<std::string>> readGroups() {
  FILE* pipe = ::popen("systemd-analyze syscall-filter 2>/dev/null", "r");
  if (!pipe) fail("can't run systemd-analyze");
  std::map<std::string, std::vector<std::string>> groups;
  std::string group;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    auto list = words(line);
    if (list.empty() || list[0][0] == '#') continue;
    if (line[0] == '@') group = list[0];
    else if (!group.empty()) groups[group].push_back(list[0]);
  }
  if (::pclose(pipe) != 0 || groups.empty()) fail("systemd-analyze syscall-filter failed");
  return groups;
}

// Every system call of a group (or the one call named).
void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& name,
            std::set<std::string>& into) {
  if (name.empty() || name[0] != '@') {
    into.insert(name);
    return;
  }
  auto found = groups.find(name);
  if (found == groups.end()) fail("systemd-analyze doesn't know " + name);
  for (const auto& member : found->second) expand(groups, member, into);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: run-confined UNIT PROGRAM [ARGS...]");
  std::ifstream unit(argv[1]);
  if (!unit) fail(std::string("can't read ") + argv[1]);
  const auto groups = readGroups();
  std::set<std::string> allowed;
  bool filtered = false, noNewPrivileges = false;
  int errorNumber = -1;
  std::set<int> families;
  const std::map<std::string, int> familyNames{
      {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}};
  for (std::string line; std::getline(unit, line);) {
    auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "NoNewPrivileges") noNewPrivileges = value == "yes";
    else if (key == "UMask") ::umask(static_cast<mode_t>(std::stoul(value, nullptr, 8)));
    else if (key == "SystemCallErrorNumber") errorNumber = value == "EPERM" ? EPERM : value == "EACCES" ? EACCES : -1;
    else if (key == "RestrictAddressFamilies") {
      for (const auto& name : words(value)) {
        auto found = familyNames.find(name);
        if (found == familyNames.end()) fail("unknown address family " + name);
        families.insert(found->second);
      }
    } else if (key == "SystemCallFilter") {
      bool deny = value.starts_with("~");
      std::set<std::string> listed;
      for (const auto& name : words(deny ? value.substr(1) : value)) expand(groups, name, listed);
      if (deny) {
        for (const auto& name : listed) allowed.erase(name);
      } else {
        allowed.insert(listed.begin(), listed.end());
      }
      filtered = true;
    }
  }
  if (!filtered) fail("the unit has no SystemCallFilter=");
  if (errorNumber < 0) fail("the unit's SystemCallErrorNumber= is not EPERM or EACCES");

  if (noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs");
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(errorNumber)));
  if (!filter) fail("seccomp_init");
  for (const auto& name : allowed) {
    int number = seccomp_syscall_resolve_name(name.c_str());
    if (number == __NR_SCMP_ERROR || number < 0) continue;  // not a call of this architecture
    if (name == "socket" && !families.empty()) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) != 0) fail("seccomp_rule_add " + name);
  }
  if (!families.empty() && allowed.count("socket")) {
    for (int family : families)
      if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))) != 0)
        fail("seccomp_rule_add socket");
  }
  if (seccomp_load(filter) != 0) fail("seccomp_load");
  seccomp_release(filter);
  ::execv(argv[2], argv + 2);
  fail(std::string("can't start ") + argv[2] + ": " + std::strerror(errno));
}
