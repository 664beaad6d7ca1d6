// The writer of every pipeline reply: chooses the path by the socket record's
// type and sends the reply there.
//
// UDP replies to the mini app go from the port-5000 socket back to the
// sender's own port; other UDP replies go from the port-5001 socket to the
// sender's address at port 5001; broadcasts to 255.255.255.255:5001. A TCP
// reply goes to the device's link (sub-device TCP server) or the stream,
// followed by a separate "\n"; it is sent only while that connection is still
// open and still belongs to the device, never to a descriptor number that a
// later connection reused.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ble/kivo_bt_data.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_publish.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_socket_internal.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"

namespace {

constexpr int kMqttQos = 1;

struct device_view_t {
  bool found = false;
  dev_type_t dev_type = DEV_TYPE_NONE;
  dev_socket_t sock{};
};

// Returns an empty view (found false) for a null MAC or a MAC with no registry entry; otherwise it
// copies the type and socket record while holding the registry lock, so the send paths work on
// that copy rather than the live entry.
device_view_t look_up(const char* mac) {
  device_view_t v;
  if (!mac) return v;
  auto g = product_registry_lock();
  const kivo_subdev_list* e = product_get_subdev_form_host(mac);
  if (!e) return v;
  v.found = true;
  v.dev_type = e->dev_type;
  v.sock = e->dev_socket;
  return v;
}

// Takes the destination from kivo_socket_udp_destination. A mini-app UDP reply is sent from
// s_udp_sockfd, and every other reply from s_udp_send_sockfd. It returns sendto's result, or -1
// when the destination cannot be built or the chosen descriptor is negative.
int send_udp(connect_type_t type, const dev_socket_t* sock, bool minipro, const char* data, size_t size) {
  sockaddr_in dest{};
  if (kivo_socket_udp_destination(type, sock->ip_addr, minipro, &dest) != 0) return -1;
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &dest.sin_addr, ip, sizeof ip);
  const bool from_recv_socket = type == SOCKET_CONNECT_TYPE_UDP && minipro;
  ssize_t ret;
  int err = 0;
  {
    // The descriptor is loaded and used for sendto under kivo_socket_fd_lock.
    std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
    int fd = from_recv_socket ? s_udp_sockfd.load() : s_udp_send_sockfd.load();
    ret = fd < 0 ? -1 : sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    // errno is captured here, inside the lock and right after sendto, so the later log calls
    // cannot change the value that gets logged. EBADF stands in when there was no descriptor.
    err = fd < 0 ? EBADF : errno;
  }
  // A plain UDP send always logs its destination. Broadcast and multicast sends log only a failed
  // or empty send.
  if (type == SOCKET_CONNECT_TYPE_UDP) {
    KIVO_LOGI("udp ip_addr -> %s; port -> %d\n", ip, ntohs(dest.sin_port));
    if (!minipro) KIVO_LOGI("ret -> %d\n", static_cast<int>(ret));
  } else if (ret <= 0) {
    KIVO_LOGI("ret -> %d, %d\n", static_cast<int>(ret), err);
  }
  return static_cast<int>(ret);
}

// Fails with -1 when the device is unknown or its descriptor is not positive. It offers the reply
// first to a sub-device link, passing the recorded peer address so that a link accepted from
// another peer is refused. A -3 from that call means no such link, so the stream gets the reply
// next. A second -3 means neither path holds the descriptor.
int send_tcp(const char* mac, const device_view_t& dev, const char* data, size_t size) {
  if (!dev.found) {
    KIVO_LOGW("the device %s is not exist!\n", mac ? mac : "NULL");
    return -1;
  }
  if (dev.sock.fd <= 0) {
    KIVO_LOGW("the device %s fd is wrong:%d!\n", mac, dev.sock.fd);
    return -1;
  }
  int ret = kivo_subdev_tcp_link_send(dev.sock.fd, &dev.sock.ip_addr, data, size);
  if (ret == -3) ret = kivo_socket_stream_send_line(dev.sock.fd, data, size);
  if (ret == -3) {
    KIVO_LOGW("the device %s fd is wrong:%d!\n", mac, dev.sock.fd);
    return -1;
  }
  return ret;
}

}  // namespace

// Gives 1 (retain) for a topic that contains "connect" anywhere, for example "dev/connect/state",
// and 0 otherwise or for null.
int kivo_socket_mqtt_retain(const char* topic) { return (topic && std::strstr(topic, "connect")) ? 1 : 0; }

// Fills *dest from scratch. It returns -1 for a null dest, an unlisted type, or a broadcast
// address that is missing or not a valid IPv4 text.
int kivo_socket_udp_destination(connect_type_t type, const sockaddr_in& record_addr, bool minipro,
                                sockaddr_in* dest) {
  if (!dest) return -1;
  const kivo_socket_endpoints_t ep = kivo_socket_endpoints();
  *dest = sockaddr_in{};
  dest->sin_family = AF_INET;
  switch (type) {
    case SOCKET_CONNECT_TYPE_UDP:
      // A mini-app reply goes back to the sender's own address and port. Any other UDP reply goes
      // to the sender's address at ep.peer_port.
      if (minipro) {
        dest->sin_addr = record_addr.sin_addr;
        dest->sin_port = record_addr.sin_port;
      } else {
        dest->sin_addr = record_addr.sin_addr;
        dest->sin_port = htons(ep.peer_port);
      }
      return 0;
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST:
      if (!ep.broadcast_addr || inet_pton(AF_INET, ep.broadcast_addr, &dest->sin_addr) != 1) return -1;
      dest->sin_port = htons(ep.peer_port);
      return 0;
    default:
      return -1;
  }
}

// Returns -2 for null data or sock, 0 on success and -1 otherwise. The MQTT, UDS and BLE cases
// return straight from the switch. UDP, TCP and broadcast fall through to the check below, where
// only a positive byte count counts as sent.
int socket_connect_write(char* data, size_t size, dev_socket_t* sock, char* mac) {
  if (!data || !sock) {
    KIVO_LOG_INVALID_ARG(!data ? "data" : "sock");
    return -2;
  }
  KIVO_LOGI("socket_connect_write, size: %d, type: %d data: %s\n", static_cast<int>(size),
            static_cast<int>(sock->type), kivo_mask_payload({data, size}).c_str());
  const device_view_t dev = look_up(mac);
  int ret = -1;
  switch (sock->type) {
    case SOCKET_CONNECT_TYPE_UDP:
      // The mini-app path needs a registry entry of type DEV_TYPE_MINIPRO. A MAC with no entry
      // gets the reply at the peer port instead.
      ret = send_udp(sock->type, sock, dev.found && dev.dev_type == DEV_TYPE_MINIPRO, data, size);
      break;
    case SOCKET_CONNECT_TYPE_TCP:
      ret = send_tcp(mac, dev, data, size);
      break;
    case SOCKET_CONNECT_TYPE_BROADCAST:
    case SOCKET_CONNECT_TYPE_MULTICAST:
      ret = send_udp(sock->type, sock, false, data, size);
      break;
    case SOCKET_CONNECT_TYPE_MQTT: {
      // The extra zero byte terminates the topic even when the fixed-size field is full, so strstr
      // and the publish never read past it.
      char topic[sizeof sock->topic + 1] = {0};
      std::memcpy(topic, sock->topic, sizeof sock->topic);
      if (mqtt_publish_api(topic, kMqttQos, kivo_socket_mqtt_retain(topic), data, size) != 0) {
        KIVO_LOGW("mqtt_response_api is fail!\n");
        return -1;
      }
      return 0;
    }
    case SOCKET_CONNECT_TYPE_UDS: {
      const std::string topic = uds_send_topic();
      if (mqtt_event_publish(topic.c_str(), data, size, 0) != 0) {
        KIVO_LOGW("local_mqtt_event_publish is fail!\n");
        return -1;
      }
      return 0;
    }
    case SOCKET_CONNECT_TYPE_BLE:
      if (kivo_bt_data_send(data, size) != 0) {
        KIVO_LOGW("kivo_bt_data_send is fail!\n");
        return -1;
      }
      return 0;
    default:
      return -1;
  }
  // A zero-byte send counts as a failure, the same as -1.
  if (ret > 0) return 0;
  KIVO_LOGW("<%d> send, err_str: %d\n", ret, errno);
  return -1;
}
