// The TUN device of a "tun" inbound and the rtnetlink requests that set it up: create the
// device, set its MTU, give it its addresses, bring it up, add routes through it. Blocking
// calls, made from Start and Close of the inbound; a TunDevice is owned by one inbound.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace orv::core::tun {

// An address with a prefix length, as in "198.18.0.1/30".
struct Prefix {
  boost::asio::ip::address addr;
  int len = 0;
  static Result<Prefix> Parse(std::string_view text);
  std::string String() const;
  bool is_v6() const { return addr.is_v6(); }
};

// One rtnetlink socket for requests that are answered by an acknowledgement.
class Rtnl {
 public:
  static Result<std::unique_ptr<Rtnl>> Open();
  ~Rtnl();
  Rtnl(const Rtnl&) = delete;
  Rtnl& operator=(const Rtnl&) = delete;

  Status SetLink(int index, int mtu, bool up);
  Status AddAddress(int index, const Prefix& p);
  Status AddRoute(int index, const Prefix& p);
  Status DeleteLink(int index);

  // Default routes of the main table: (output interface, metric), IPv4 ones first.
  struct DefaultRoute {
    int family = 0;
    int oif = 0;
    uint32_t metric = 0;
  };
  Result<std::vector<DefaultRoute>> DefaultRoutes();

 private:
  explicit Rtnl(::mnl_socket* s, unsigned port) : nl_(s), port_(port) {}
  Status Request(::nlmsghdr* nlh, std::string_view what);
  ::mnl_socket* nl_;
  unsigned port_;
  unsigned seq_ = 1;
};

struct DeviceConfig {
  std::string name;
  int mtu = 1500;
  std::vector<Prefix> addresses;
};

class Device {
 public:
  // Creates the device (refusing a name already in use), sets the MTU, adds the addresses
  // and brings it up. On failure nothing is left behind.
  static Result<std::unique_ptr<Device>> Open(const DeviceConfig& c);
  ~Device() { Close(); }

  Status AddRoutes(const std::vector<Prefix>& routes);
  // Deletes the device with its addresses and routes; idempotent.
  void Close();

  int fd() const { return fd_; }
  int index() const { return index_; }
  const std::string& name() const { return name_; }

 private:
  Device(int fd, int index, std::string name) : fd_(fd), index_(index), name_(std::move(name)) {}
  int fd_;
  int index_;
  std::string name_;
};

// Name of an interface index, "" when none.
std::string InterfaceName(int index);

}  // namespace orv::core::tun
