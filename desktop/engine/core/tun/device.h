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
  // Open with the virtio-net header and ask for checksum and segmentation offloads; the
  // device falls back to what the kernel grants, down to plain packets.
  bool offload = true;
  // Queues (IFF_MULTI_QUEUE) wanted; one when the kernel refuses more.
  int queues = 1;
};

// Offloads a device carries (TUNSETOFFLOAD bits).
inline constexpr unsigned kOffloadCsum = 0x01, kOffloadTso4 = 0x02, kOffloadTso6 = 0x04,
                          kOffloadTsoEcn = 0x08, kOffloadUso4 = 0x20, kOffloadUso6 = 0x40;

class Device {
 public:
  // Creates the device (refusing a name already in use), sets the MTU, adds the addresses
  // and brings it up. On failure nothing is left behind.
  static Result<std::unique_ptr<Device>> Open(const DeviceConfig& c);
  ~Device() { Close(); }

  Status AddRoutes(const std::vector<Prefix>& routes);
  // Deletes the device with its addresses and routes; idempotent.
  void Close();

  // One descriptor per queue (non-blocking), the first being the device's own.
  const std::vector<int>& fds() const { return fds_; }
  int fd() const { return fds_.empty() ? -1 : fds_[0]; }
  int index() const { return index_; }
  const std::string& name() const { return name_; }
  // Every packet read and written carries a virtio-net header (tun::VnetHeader).
  bool vnet_header() const { return vnet_; }
  unsigned offloads() const { return offloads_; }
  // "csum tso4 tso6 uso4 uso6", "none" or "plain" (no header), for the log.
  std::string OffloadText() const;

 private:
  Device(std::vector<int> fds, int index, std::string name, bool vnet, unsigned offloads)
      : fds_(std::move(fds)),
        index_(index),
        name_(std::move(name)),
        vnet_(vnet),
        offloads_(offloads) {}
  std::vector<int> fds_;
  int index_;
  std::string name_;
  bool vnet_;
  unsigned offloads_;
};

// Name of an interface index, "" when none.
std::string InterfaceName(int index);

}  // namespace orv::core::tun
