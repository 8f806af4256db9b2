/*
 * Builds the appliance's network. Rtnetlink requests create veth pairs, ioctls on datagram sockets
 * bring interfaces up, and a second namespace keeps the pairs' other ends out of sight.
 * NetlinkRequest gathers a message in a byte buffer, aligning each piece, and patches lengths into
 * nested attributes as they close and into the header at Send. In NetNamespace the order of the
 * two unshare calls decides which namespace each socket is bound to.
 */
#include "netif.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hmx::sandbox {
namespace {

// One rtnetlink request under construction: the message and its nested attributes.
class NetlinkRequest {
 public:
  // Every request asks for an acknowledgement, which gives Send an NLMSG_ERROR reply to wait for;
  // nlmsg_len is filled in later, at Send time.
  NetlinkRequest(std::uint16_t type, std::uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header.nlmsg_seq = 1;
    Append(&header, sizeof header);
  }

  void Append(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    buf_.insert(buf_.end(), bytes, bytes + size);
    // Pads to netlink alignment after each piece so that the next header starts aligned.
    buf_.resize(NLMSG_ALIGN(buf_.size()), 0);
  }
  void Attr(std::uint16_t type, const void *data, std::size_t size) {
    rtattr attr{};
    attr.rta_type = type;
    // rta_len counts the header and the unpadded payload; the padding Append adds lies outside it.
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    buf_.insert(buf_.end(), reinterpret_cast<unsigned char *>(&attr),
                reinterpret_cast<unsigned char *>(&attr) + sizeof attr);
    Append(data, size);
  }
  void Attr(std::uint16_t type, const std::string &text) {
    Attr(type, text.c_str(), text.size() + 1);
  }
  // Opens a nested attribute; Close() ends the innermost one.
  void Open(std::uint16_t type) {
    // Records where the header starts for Close to patch; the empty Attr writes a header whose
    // length covers only itself.
    nests_.push_back(buf_.size());
    Attr(type, nullptr, 0);
  }
  void Close() {
    std::size_t start = nests_.back();
    nests_.pop_back();
    auto *attr = reinterpret_cast<rtattr *>(buf_.data() + start);
    // The length now spans the header and everything appended since, nested attributes and padding
    // included. Close calls must pair with Open calls in reverse order.
    attr->rta_len = static_cast<unsigned short>(buf_.size() - start);
  }

  // Sends the request and waits for the kernel's acknowledgement: 0, or the negative errno.
  int Send(int sock) {
    reinterpret_cast<nlmsghdr *>(buf_.data())->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
      return -errno;
    alignas(nlmsghdr) unsigned char reply[8192];
    for (;;) {
      ssize_t n = recv(sock, reply, sizeof reply, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      for (auto *msg = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(msg, n);
           msg = NLMSG_NEXT(msg, n)) {
        // The acknowledgement comes as NLMSG_ERROR with error 0; other messages in the reply are
        // skipped, and reading goes on until one arrives.
        if (msg->nlmsg_type == NLMSG_ERROR)
          return static_cast<const nlmsgerr *>(NLMSG_DATA(msg))->error;
      }
    }
  }

 private:
  std::vector<unsigned char> buf_;
  std::vector<std::size_t> nests_;
};

// The peer's ifinfomsg inside VETH_INFO_PEER is a zeroed copy of the outer one, followed by the
// peer's own attributes. IFLA_NET_NS_FD places the peer straight into the namespace behind
// peerNamespace. The three Close calls end VETH_INFO_PEER, IFLA_INFO_DATA and IFLA_LINKINFO, in
// that order.
void AddVethPair(int sock, const std::string &name, const std::string &peer, int peerNamespace) {
  NetlinkRequest req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  req.Append(&info, sizeof info);
  req.Attr(IFLA_IFNAME, name);
  req.Open(IFLA_LINKINFO);
  req.Attr(IFLA_INFO_KIND, std::string("veth"));
  req.Open(IFLA_INFO_DATA);
  req.Open(VETH_INFO_PEER);
  req.Append(&info, sizeof info);
  req.Attr(IFLA_IFNAME, peer);
  std::uint32_t fd = static_cast<std::uint32_t>(peerNamespace);
  req.Attr(IFLA_NET_NS_FD, &fd, sizeof fd);
  req.Close();
  req.Close();
  req.Close();
  if (int rc = req.Send(sock); rc != 0) {
    // Send gives the negative errno; its positive value is put back into errno before FailErrno.
    errno = -rc;
    FailErrno("cannot create the network interface " + name);
  }
}

// A socket for interface requests in the caller's network namespace (it stays bound to it).
Fd InterfaceSocket() {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) FailErrno("cannot open a socket");
  return sock;
}

// Brings up an interface of the socket's namespace.
void SetUp(int sock, const std::string &name) {
  ifreq req{};
  // Copies at most IFNAMSIZ - 1 bytes, and the zeroed ifreq keeps the name terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) FailErrno("cannot read the flags of " + name);
  // Read, modify, write keeps the other flags the interface already has.
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (ioctl(sock, SIOCSIFFLAGS, &req) != 0) FailErrno("cannot bring up " + name);
}

}  // namespace

bool ValidNetifName(std::string_view name) {
  // IFNAMSIZ counts the terminator, so names of 1 to 15 bytes pass.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." || name == "lo")
    return false;
  for (char c : name) {
    // Control characters, space and DEL are refused; where char is signed, bytes above 0x7F also
    // compare below ' ' and are refused.
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

NetNamespace::NetNamespace(const std::vector<std::string> &names) {
  // The other ends first get a namespace of their own, then this process one for the appliance.
  if (unshare(CLONE_NEWNET) != 0) FailErrno("cannot make a network namespace");
  // This descriptor keeps the parking namespace alive after the process leaves it, and it names
  // the namespace the veth peers are moved into.
  parking_ = Fd(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!parking_.valid()) FailErrno("cannot open /proc/self/ns/net");
  // Opened before the second unshare, this socket stays bound to the parking namespace and so
  // reaches the peers there.
  Fd parked = InterfaceSocket();
  if (unshare(CLONE_NEWNET) != 0) FailErrno("cannot make the appliance's network namespace");
  Fd own = InterfaceSocket();
  Fd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!netlink.valid()) FailErrno("cannot open a netlink socket");
  SetUp(own.get(), "lo");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Peer names need only be unique within the parking namespace, so "peer0", "peer1" and so on
    // cannot clash with the appliance's names.
    const std::string peer = "peer" + std::to_string(i);
    AddVethPair(netlink.get(), names[i], peer, parking_.get());
    // Both ends up: the appliance's end has a carrier.
    SetUp(parked.get(), peer);
    SetUp(own.get(), names[i]);
  }
}

void MountSysfs(const std::string &target) {
  if (mount("sysfs", target.c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0)
    FailErrno("cannot mount sysfs on " + target);
}

}  // namespace hmx::sandbox
