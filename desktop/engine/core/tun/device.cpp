/*
 * Creates and configures a TUN device through rtnetlink via libmnl. Rtnl wraps one netlink socket:
 * each change goes through Request, which stamps a sequence number and waits for the kernel's
 * acknowledgement, while DefaultRoutes dumps main-table default routes through RouteCb.
 * Device::Open validates the config, opens the first queue with the richest flags the kernel
 * accepts, negotiates offloads and attaches extra queues. Through a fresh Rtnl it then sets the
 * MTU, brings the link up and adds addresses. AddRoutes comes after Open, and Close, also run by
 * the destructor, closes the queues and deletes the link.
 */
#include "core/tun/device.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "core/tun/packet.h"

namespace orv::core::tun {

Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return Errorf("{} is not an address with a prefix length", Quote(text));
  boost::system::error_code ec;
  Prefix p;
  p.addr = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return Errorf("{} is not an address with a prefix length", Quote(text));
  std::string_view lt = text.substr(slash + 1);
  auto [ptr, e] = std::from_chars(lt.data(), lt.data() + lt.size(), p.len);
  int max = p.addr.is_v4() ? 32 : 128;
  if (lt.empty() || e != std::errc() || ptr != lt.data() + lt.size() || p.len < 0 || p.len > max)
    return Errorf("{} has a bad prefix length", Quote(text));
  return p;
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr.to_string(), len); }

// An index of 0 or below never names an interface, so the kernel is not asked.
std::string InterfaceName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || !::if_indextoname(unsigned(index), buf)) return "";
  return buf;
}

// ---- rtnetlink ----------------------------------------------------------------------------

Result<std::unique_ptr<Rtnl>> Rtnl::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!s) return PosixError("netlink socket", errno);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(s);
    return PosixError("netlink bind", e);
  }
  // The kernel answers at once; the limit only guards against a lost answer.
  timeval tv{5, 0};
  ::setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::unique_ptr<Rtnl>(new Rtnl(s, mnl_socket_get_portid(s)));
}

Rtnl::~Rtnl() { mnl_socket_close(nl_); }

// Adds REQUEST and ACK to any CREATE or EXCL flags the caller set, and gives each message a fresh
// seq_. Reading stops when mnl_cb_run sees the acknowledgement. An error acknowledgement makes it
// fail with the kernel's errno, which becomes the PosixError; the receive timeout turns a lost
// answer into an error too.
Status Rtnl::Request(nlmsghdr* nlh, std::string_view what) {
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return PosixError(std::string(what), errno);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) return PosixError(std::string(what), errno);
    int r = mnl_cb_run(buf.data(), size_t(n), seq_, port_, nullptr, nullptr);
    if (r < 0) return PosixError(std::string(what), errno);
    if (r == MNL_CB_STOP) return OkStatus();
  }
}

// ifi_change names IFF_UP as the only flag to touch, so up=false clears it and leaves the other
// flags alone. An mtu of 0 or less omits IFLA_MTU.
Status Rtnl::SetLink(int index, int mtu, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, uint32_t(mtu));
  return Request(nlh, "set link");
}

// Because of EXCL, an address that already exists is an error. IPv4 sends the same bytes as both
// local and peer address; IPv6 sends IFA_ADDRESS only.
Status Rtnl::AddAddress(int index, const Prefix& p) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_prefixlen = uint8_t(p.len);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = unsigned(index);
  if (p.addr.is_v4()) {
    ifa->ifa_family = AF_INET;
    auto b = p.addr.to_v4().to_bytes();
    mnl_attr_put(nlh, IFA_LOCAL, 4, b.data());
    mnl_attr_put(nlh, IFA_ADDRESS, 4, b.data());
  } else {
    ifa->ifa_family = AF_INET6;
    auto b = p.addr.to_v6().to_bytes();
    mnl_attr_put(nlh, IFA_ADDRESS, 16, b.data());
    // Usable at once: nobody else can answer on a point-to-point device.
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  return Request(nlh, "add address");
}

// A link-scope route with no gateway in the main table: traffic for p goes straight out of the
// device index.
Status Rtnl::AddRoute(int index, const Prefix& p) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = p.addr.is_v4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = uint8_t(p.len);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_BOOT;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  if (p.addr.is_v4()) {
    auto b = p.addr.to_v4().to_bytes();
    mnl_attr_put(nlh, RTA_DST, 4, b.data());
  } else {
    auto b = p.addr.to_v6().to_bytes();
    mnl_attr_put(nlh, RTA_DST, 16, b.data());
  }
  mnl_attr_put_u32(nlh, RTA_OIF, uint32_t(index));
  return Request(nlh, "add route");
}

Status Rtnl::DeleteLink(int index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_DELLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return Request(nlh, "delete link");
}

namespace {

struct DumpState {
  std::vector<Rtnl::DefaultRoute>* out;
};

// Attributes above RTA_MAX are skipped, so tb, sized RTA_MAX + 1, is never indexed out of range.
int RouteAttr(const nlattr* a, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(a);
  if (mnl_attr_type_valid(a, RTA_MAX) < 0) return MNL_CB_OK;
  tb[type] = a;
  return MNL_CB_OK;
}

// Keeps only unicast routes with a zero destination length. RTA_TABLE, when present, overrides
// rtm_table, since it can hold table ids that do not fit there. A missing RTA_PRIORITY means
// metric 0. A multipath route is represented by its first next hop only. Routes without an
// interface index above 0 are dropped.
int RouteCb(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rt), RouteAttr, tb);
  uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rt->rtm_table;
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  Rtnl::DefaultRoute r;
  r.family = rt->rtm_family == AF_INET6 ? 6 : 4;
  if (tb[RTA_PRIORITY]) r.metric = mnl_attr_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_OIF]) {
    r.oif = int(mnl_attr_get_u32(tb[RTA_OIF]));
  } else if (tb[RTA_MULTIPATH] &&
             mnl_attr_get_payload_len(tb[RTA_MULTIPATH]) >= sizeof(rtnexthop)) {
    const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
    r.oif = nh->rtnh_ifindex;
  }
  if (r.oif > 0) st->out->push_back(r);
  return MNL_CB_OK;
}

}  // namespace

// Dumps IPv4 and then IPv6 into one vector, which puts IPv4 routes first. The request buffer is
// reused for receiving. A dump spans several datagrams, and mnl_cb_run returns MNL_CB_STOP on the
// closing message.
Result<std::vector<Rtnl::DefaultRoute>> Rtnl::DefaultRoutes() {
  std::vector<DefaultRoute> out;
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++seq_;
    auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rt->rtm_family = uint8_t(family);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return PosixError("route dump", errno);
    DumpState st{&out};
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) return PosixError("route dump", errno);
      int r = mnl_cb_run(buf.data(), size_t(n), seq_, port_, RouteCb, &st);
      if (r < 0) {
        // A host without IPv6 has no IPv6 routes to dump.
        if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EOPNOTSUPP)) break;
        return PosixError("route dump", errno);
      }
      if (r == MNL_CB_STOP) break;
    }
  }
  return out;
}

// ---- device -------------------------------------------------------------------------------

namespace {

// A missing file counts as disabled. Content that does not parse leaves v at 0 and counts as
// enabled.
bool Ipv6Disabled(const std::string& dev) {
  std::ifstream f("/proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6");
  if (!f) return true;  // no IPv6 in this kernel or namespace
  int v = 0;
  f >> v;
  return v != 0;
}

// Creates the device, or attaches one more queue to it (attach), with the flags given.
// Returns the descriptor, or -1 (TUNSETIFF refused) or -2 (no /dev/net/tun) with the errno.
int OpenQueue(const std::string& name, short flags, int* err) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = errno;
    return -2;
  }
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Every check runs before anything is created. With offload on and queues 4, tries is (vnet,
// multi), (vnet, single), (plain, multi), (plain, single). With offload off and queues 1 it is
// only (plain, single).
Result<std::unique_ptr<Device>> Device::Open(const DeviceConfig& c) {
  if (c.name.empty() || c.name.size() >= IFNAMSIZ ||
      c.name.find_first_of("/: \t\n") != std::string::npos)
    return Errorf("tun: bad device name {}", Quote(c.name));
  if (c.mtu < 576 || c.mtu > 65535) return Errorf("tun: bad MTU {}", c.mtu);
  if (::if_nametoindex(c.name.c_str()) != 0)
    return Errorf("tun: the device name {} is already in use", Quote(c.name));
  // Most wanted first; a kernel that refuses the header or several queues gets less.
  struct Try {
    bool vnet, multi;
  };
  std::vector<Try> tries;
  for (bool vnet : {true, false})
    for (bool multi : {true, false})
      if ((!vnet || c.offload) && (!multi || c.queues > 1)) tries.push_back({vnet, multi});
  int fd = -1, e = 0;
  Try got{};
  for (const Try& t : tries) {
    short flags = short(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (t.vnet ? IFF_VNET_HDR : 0) |
                        (t.multi ? IFF_MULTI_QUEUE : 0));
    fd = OpenQueue(c.name, flags, &e);
    if (fd >= 0) {
      got = t;
      break;
    }
    // Only EINVAL, a refused flag, moves on to the next try. Any other failure is final, such as
    // EBUSY under IFF_TUN_EXCL when the name was taken in the meantime.
    if (fd == -2 || e != EINVAL) break;
  }
  if (fd == -2) return Error::Wrap("tun: open /dev/net/tun", PosixError("open", e));
  if (fd < 0) {
    if (e == EBUSY || e == EEXIST)
      return Errorf("tun: the device name {} is already in use", Quote(c.name));
    return Error::Wrap(fmt::format("tun: create device {}", Quote(c.name)),
                       PosixError("TUNSETIFF", e));
  }
  std::vector<int> fds{fd};
  unsigned offloads = 0;
  if (got.vnet) {
    int sz = int(kVnetHeaderSize);
    ::ioctl(fd, TUNSETVNETHDRSZ, &sz);
    // Kernels before 6.2 know no UDP segmentation; older ones may lack more.
    for (unsigned want :
         {kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadTsoEcn | kOffloadUso4 | kOffloadUso6,
          kOffloadCsum | kOffloadTso4 | kOffloadTso6 | kOffloadTsoEcn,
          kOffloadCsum | kOffloadTso4 | kOffloadTso6, kOffloadCsum}) {
      // The first set the kernel accepts wins; if it accepts none, offloads stays 0 and
      // OffloadText reports "none".
      if (::ioctl(fd, TUNSETOFFLOAD, want) == 0) {
        offloads = want;
        break;
      }
    }
  }
  int index = int(::if_nametoindex(c.name.c_str()));
  // dev exists before the index check, so every later error return destroys it. Its Close then
  // closes the queues and, once the index is valid, deletes the link.
  std::unique_ptr<Device> dev(new Device(fds, index, c.name, got.vnet, offloads));
  if (index <= 0) return Errorf("tun: device {} vanished after creation", Quote(c.name));
  if (got.multi) {
    // Without IFF_TUN_EXCL, so these opens attach queues to the device just created instead of
    // failing on its name.
    short flags = short(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (got.vnet ? IFF_VNET_HDR : 0));
    for (int q = 1; q < c.queues; ++q) {
      int qfd = OpenQueue(c.name, flags, &e);
      if (qfd < 0) break;  // fewer queues serve as well
      dev->fds_.push_back(qfd);
    }
  }
  auto nl = Rtnl::Open();
  if (!nl.ok()) return Error::Wrap("tun", nl.error());
  // The MTU is set while the link is down, and a second request brings it up; addresses come
  // after.
  if (Status s = (*nl)->SetLink(index, c.mtu, false); !s.ok())
    return Error::Wrap(fmt::format("tun: set MTU {} on {}", c.mtu, c.name), s.error());
  if (Status s = (*nl)->SetLink(index, 0, true); !s.ok())
    return Error::Wrap(fmt::format("tun: bring {} up", c.name), s.error());
  for (const Prefix& p : c.addresses) {
    // Disabled IPv6 is caught both before the request and from an EACCES answer, with the same
    // message either way.
    if (p.is_v6() && Ipv6Disabled(c.name))
      return Errorf("tun: cannot add {} to {}: IPv6 is disabled on this host", p.String(), c.name);
    if (Status s = (*nl)->AddAddress(index, p); !s.ok()) {
      if (p.is_v6() && s.error().status() == EACCES)
        return Errorf("tun: cannot add {} to {}: IPv6 is disabled on this host", p.String(),
                      c.name);
      return Error::Wrap(fmt::format("tun: add address {} to {}", p.String(), c.name), s.error());
    }
  }
  return dev;
}

// Lists the granted bits in a fixed order, leaving out TsoEcn. Example: Csum|Tso4|Tso6 gives "csum
// tso4 tso6".
std::string Device::OffloadText() const {
  if (!vnet_) return "plain";
  std::string out;
  for (auto [bit, name] : {std::pair{kOffloadCsum, "csum"},
                           {kOffloadTso4, "tso4"},
                           {kOffloadTso6, "tso6"},
                           {kOffloadUso4, "uso4"},
                           {kOffloadUso6, "uso6"}})
    if (offloads_ & bit) out += (out.empty() ? "" : " ") + std::string(name);
  return out.empty() ? "none" : out;
}

// Stops at the first failure; routes added before it stay on the device.
Status Device::AddRoutes(const std::vector<Prefix>& routes) {
  auto nl = Rtnl::Open();
  if (!nl.ok()) return Error::Wrap("tun", nl.error());
  for (const Prefix& p : routes) {
    if (p.is_v6() && Ipv6Disabled(name_))
      return Errorf("tun: cannot route {} through {}: IPv6 is disabled on this host", p.String(),
                    name_);
    if (Status s = (*nl)->AddRoute(index_, p); !s.ok())
      return Error::Wrap(fmt::format("tun: add route {} through {}", p.String(), name_), s.error());
  }
  return OkStatus();
}

void Device::Close() {
  if (fds_.empty()) return;
  // Closing the last descriptor of a non-persistent device removes it with its addresses
  // and routes; the explicit delete covers a descriptor that leaked into a child process.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  // The name check keeps Close from deleting an unrelated interface that has since taken the same
  // index. A failed delete is ignored.
  if (index_ > 0 && InterfaceName(index_) == name_) {
    if (auto nl = Rtnl::Open(); nl.ok()) (void)(*nl)->DeleteLink(index_);
  }
}

}  // namespace orv::core::tun
