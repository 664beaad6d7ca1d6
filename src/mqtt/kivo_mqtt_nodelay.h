// Turns off Nagle's algorithm on the MQTT library's broker connections.
//
// The library does not set TCP_NODELAY, so a publication written right after
// a small packet (the PUBACK of the request it answers) waited for the
// broker's delayed ACK, about 40 ms, before it left. The library does not
// expose its socket either: once a client is connected, the process's TCP
// sockets whose peer is the broker's port get TCP_NODELAY. Setting it on some
// other socket of ours to the same port would be harmless.
#pragma once

// `uri` as given to MQTTAsync_create ("tcp://host:port"). Returns the number
// of sockets changed, -1 when the URI names no port.
int kivo_mqtt_nodelay(const char* uri);

// Acknowledges at once what the broker sent last, on the same sockets. A
// broker without TCP_NODELAY holds its next packet (the next request) until
// the host has acknowledged the previous one; after the broker's PUBACK of a
// reply the host has nothing to send, so its kernel would delay that ACK by
// about 40 ms. The kernel does not keep the option: it is set again after
// each PUBACK. Returns as kivo_mqtt_nodelay.
int kivo_mqtt_quickack(const char* uri);
