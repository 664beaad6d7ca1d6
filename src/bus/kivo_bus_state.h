// Host states that the board's processes set over the bus and the host
// status report reads: the scene lock, the last bind result, the other-brand
// gateway tokens. Each is guarded on its own;
// readers get copies.
#pragma once

#include <string>

// The stand-by flag the bus's "standby" column raises (0 until then).
int kivo_get_standby_flag();
void kivo_set_standby_flag(int flag);
int kivo_bus_scene_lock();
void kivo_bus_scene_lock_set(int v);
// Last bind result (2 until one is reported).
int kivo_bus_bind_result();
void kivo_bus_bind_result_set(int v);
// JSON text of the other-brand gateway tokens ("" while none are held).
std::string kivo_bus_op_tokens();
void kivo_bus_op_tokens_set(const std::string& json);
