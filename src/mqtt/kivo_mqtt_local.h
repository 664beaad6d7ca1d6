// Clearing retained messages on the local broker.
#pragma once

// Clears the retained message of `topic` (an empty retained publication,
// queued like any other). 0 or -1.
int delete_mqtt_retain(const char* topic);
