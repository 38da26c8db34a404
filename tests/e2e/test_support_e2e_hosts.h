#pragma once

// Two hosts on one machine, as two computers on one network: a network namespace each,
// joined by a veth pair with the addresses 10.b.c.1 and 10.b.c.2. Only root may build
// them; Create says why when it cannot, so that the caller can skip.

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ft::test {

class HostPair {
 public:
  // The pair, or none with the reason in `why`.
  static std::unique_ptr<HostPair> Create(std::string& why) {
    if (::geteuid() != 0) {
      why = "building network namespaces needs root";
      return nullptr;
    }
    std::string ip;
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) {
        ip = candidate;
        break;
      }
    }
    if (ip.empty()) {
      why = "the ip command (iproute2) is not installed";
      return nullptr;
    }
    std::unique_ptr<HostPair> pair(new HostPair(ip));
    if (!pair->Build(why)) return nullptr;
    return pair;
  }

  ~HostPair() {
    // Deleting a namespace deletes the veth end inside it, and with it the other end.
    for (const auto& name : names_) Run(ip_ + " netns del " + name);
  }

  HostPair(const HostPair&) = delete;
  HostPair& operator=(const HostPair&) = delete;

  // The command that runs `program` on host 0 or 1.
  std::vector<std::string> CommandOn(int host, const std::string& program) const {
    return {ip_, "netns", "exec", names_[host], program};
  }

  std::string Address(int host) const { return subnet_ + std::to_string(host + 1); }

 private:
  explicit HostPair(std::string ip) : ip_(std::move(ip)) {
    // Unique per run, so that runs side by side, or the leftovers of a killed one, never
    // meet; the addresses live only inside the two namespaces.
    const auto id = std::to_string(::getpid());
    names_ = {"ft-e2e-" + id + "-a", "ft-e2e-" + id + "-b"};
    links_ = {"ftva" + id, "ftvb" + id};
    const unsigned pid = static_cast<unsigned>(::getpid());
    subnet_ =
        "10." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250) + ".";
  }

  bool Build(std::string& why) {
    for (const auto& name : names_) Run(ip_ + " netns del " + name);
    const std::vector<std::string> steps = {
        "netns add " + names_[0],
        "netns add " + names_[1],
        "link add " + links_[0] + " type veth peer name " + links_[1],
        "link set " + links_[0] + " netns " + names_[0],
        "link set " + links_[1] + " netns " + names_[1],
        "-n " + names_[0] + " addr add " + Address(0) + "/24 dev " + links_[0],
        "-n " + names_[1] + " addr add " + Address(1) + "/24 dev " + links_[1],
        "-n " + names_[0] + " link set lo up",
        "-n " + names_[1] + " link set lo up",
        "-n " + names_[0] + " link set " + links_[0] + " up",
        "-n " + names_[1] + " link set " + links_[1] + " up",
        // Where namespaces can be made but not entered (some containers), skip as well.
        "netns exec " + names_[0] + " true",
    };
    for (const auto& step : steps) {
      std::string output;
      if (!Run(ip_ + " " + step, &output)) {
        why = "ip " + step + " failed: " + output;
        Run(ip_ + " link del " + links_[0]);
        return false;
      }
    }
    return true;
  }

  // Runs a command line built from fixed words and names of our own; true on exit 0.
  static bool Run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return false;
    std::array<char, 256> buffer{};
    std::string text;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status == 0;
  }

  std::string ip_;
  std::array<std::string, 2> names_;
  std::array<std::string, 2> links_;
  std::string subnet_;
};

}  // namespace ft::test
