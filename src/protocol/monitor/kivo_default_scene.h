// The default scene and the host status reports after a change of the cloud
// MQTT connection; both run on the event-loop thread.
#pragma once

// Default scene `sceneId`: bits 0-7 action (1 on, 2 off), 8-15 class id,
// 16-23 room id. 0 or -1.
int kivo_send_default_scene(unsigned int sceneId);
// Host status after a cloud MQTT state change (0 down, 2 connected). 0 or -1.
int kivo_send_hoststatus_to_mqtt(int state);
