// The host's client of the local MQTT broker.
#pragma once

// Clears the retained message of `topic` (an empty retained publication). 0 or -1.
int delete_mqtt_retain(const char* topic);
