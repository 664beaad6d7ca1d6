// The packet cipher on std::string, for the MQTT clients.
#pragma once

#include <string>

// Encrypts `text` with the 16-character `key` into Base64. False on failure.
bool kivo_mqtt_encrypt(const std::string& key, const std::string& text, std::string* out);
// Decrypts Base64 `text`; the trailing "\n" of the sender is removed. False on failure.
bool kivo_mqtt_decrypt(const std::string& key, const std::string& text, std::string* out);
