// SPDX-License-Identifier: MIT
/* Parsing of kernel uevent datagrams and sysfs uevent files. */
#include "uevent.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kovd {

// An absent key and a key with an empty value look the same to the caller. find is used because
// operator[] would insert the key and cannot be called on a const map.
std::string Uevent::Get(const std::string &key) const {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
}

bool IsUdevMonitorDatagram(const void *buf, size_t len) {
    static const char kMagic[] = "libudev";  // with its terminating zero
    // The comparison covers 8 bytes, the seven letters and the zero, so a longer word that merely
    // starts with them does not match.
    return buf != nullptr && len >= sizeof kMagic && memcmp(buf, kMagic, sizeof kMagic) == 0;
}

// Expects "add@/devices/usb1/1-1", a zero byte, then KEY=value entries each ended by a zero byte.
// *out is written only when the whole datagram has been accepted.
bool ParseUevent(const void *buf, size_t len, Uevent *out) {
    if (buf == nullptr || len == 0) return false;
    const char *p = static_cast<const char *>(buf);
    const char *end = p + len;
    // The header must be terminated inside the buffer.
    const char *nul = static_cast<const char *>(memchr(p, '\0', len));
    if (nul == nullptr) return false;
    std::string header(p, nul);
    if (header == "libudev") return false;  // udev's re-broadcast, not the kernel's
    size_t at = header.find('@');
    // Refuses an empty action ("@/x") and an empty path ("add@", where at is 3 and the size 4).
    // The path thus has a first character for the test below.
    if (at == std::string::npos || at == 0 || at + 1 >= header.size()) return false;

    Uevent event;
    event.action = header.substr(0, at);
    event.devpath = header.substr(at + 1);
    if (event.devpath[0] != '/') return false;
    for (const char *q = nul + 1; q < end;) {
        const char *stop = static_cast<const char *>(memchr(q, '\0', static_cast<size_t>(end - q)));
        if (stop == nullptr) stop = end;  // a last entry cut short still counts
        std::string entry(q, stop);
        size_t eq = entry.find('=');
        // The first '=' splits the entry, so "A=b=c" gives A the value "b=c". Entries without '='
        // or with an empty key are skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos && eq > 0) event.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        q = stop + 1;
    }
    // ACTION and DEVPATH repeat the header. They may be absent, but a value that contradicts the
    // header makes the whole datagram invalid.
    auto action = event.env.find("ACTION");
    if (action != event.env.end() && action->second != event.action) return false;
    auto devpath = event.env.find("DEVPATH");
    if (devpath != event.env.end() && devpath->second != event.devpath) return false;
    *out = std::move(event);
    return true;
}

// Follows the entry rules of ParseUevent with newlines as separators. A last line without a
// newline still counts.
std::map<std::string, std::string> ParseUeventFile(const std::string &text) {
    std::map<std::string, std::string> env;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0) env[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl + 1;
    }
    return env;
}

// For "46d/c31c/6400" first is 3 and second is 8, so the product is the 4 characters from index 4,
// "c31c". The third part may be missing. On failure *vid may already be set, as the two are
// converted in turn.
bool ParseProductKey(const std::string &product, std::string *vid, std::string *pid) {
    size_t first = product.find('/');
    if (first == std::string::npos) return false;
    size_t second = product.find('/', first + 1);
    std::string v = product.substr(0, first);
    std::string p = product.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                          : second - first - 1);
    return NormalizeHexId(v, vid) && NormalizeHexId(p, pid);
}

bool UeventToDevice(const Uevent &event, Device *out) {
    if (event.action != "add" && event.action != "remove") return false;
    if (event.Get("SUBSYSTEM") != "usb" || event.Get("DEVTYPE") != "usb_device") return false;
    Device dev;
    dev.devpath = event.devpath;
    dev.action = event.action;
    dev.devname = DevnameOf(event.Get("DEVNAME"));
    if (dev.devname.empty()) dev.devname = Basename(event.devpath);
    if (!ParseProductKey(event.Get("PRODUCT"), &dev.vid, &dev.pid)) {
        // An add is useless without identifiers, but a remove is still passed on by its path.
        // Clearing both fields drops a vid that was parsed before the pid failed.
        if (event.action == "add") return false;
        dev.vid.clear();
        dev.pid.clear();
    }
    dev.fromKernel = true;
    *out = std::move(dev);
    return true;
}

namespace {

// Owns the descriptor and closes it when destroyed.
class NetlinkUevents : public UeventSource {
public:
    explicit NetlinkUevents(int fd) : fd_(fd) {}
    ~NetlinkUevents() override { close(fd_); }
    int Fd() const override { return fd_; }
    // Takes at most one datagram per call and does not wait, as the socket is opened non-blocking.
    // *out changes only with kDatagram.
    Result Read(std::string *out) override {
        char buf[8192];
        struct sockaddr_nl from;
        struct iovec iov = {buf, sizeof buf};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg(fd_, &mh, 0);
        if (n < 0) {
            if (errno == ENOBUFS) return kOverflow;
            if (errno == EINTR) return kSkip;
            return kDrained;  // EAGAIN, or an error that the next poll shows again
        }
        // Port id 0 is the kernel; datagrams from other processes carry a different one. The
        // datagram has been consumed by then, so the caller can simply read on.
        if (from.nl_pid != 0) return kWrongSender;
        // The kernel sets MSG_TRUNC when the datagram was longer than buf. The rest is lost, so
        // the part is not handed out.
        if (mh.msg_flags & MSG_TRUNC) return kCut;
        // The length is given explicitly because the datagram contains zero bytes between its
        // entries.
        out->assign(buf, static_cast<size_t>(n));
        return kDatagram;
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<UeventSource> OpenNetlinkUevents(int bufferBytes, int *granted, std::string *error) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        *error = strerror(errno);
        return nullptr;
    }
    // SO_RCVBUF is capped at net.core.rmem_max; SO_RCVBUFFORCE passes it
    // for a process with CAP_NET_ADMIN.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
        // A refusal here is not an error: the socket works with its default buffer, and *granted
        // tells the caller the size in force.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) size = 0;
    *granted = size / 2;  // the kernel reports twice the size, its bookkeeping included
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own broadcast group
    // Binding joins the group and starts the flow of events, so it comes after the buffer has been
    // sized. The error text is taken before close, which may change errno.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        *error = strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkUevents>(fd);
}

}  // namespace kovd
