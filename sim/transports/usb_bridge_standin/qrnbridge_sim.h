// Scripting entry points of the stand-in bridge library. They live in the same shared
// library as the bridge ABI, so a test that dlopens the same path drives the very devices
// the connection talks to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Faults, each taking effect on the next `count` matching operations of one device.
enum {
    QRNBRIDGE_SIM_FAULT_BAD_WRITE_ACK = 1,   // write ack header = value instead of F0 F0
    QRNBRIDGE_SIM_FAULT_BAD_READ_ACK = 2,    // read ack header = value
    QRNBRIDGE_SIM_FAULT_BAD_ECHO = 3,        // read ack echo = value
    QRNBRIDGE_SIM_FAULT_RET_CODE = 4,        // read ack return code = value
    QRNBRIDGE_SIM_FAULT_SHORT_TRANSFER = 5,  // any transfer: value (at least 1) bytes fewer
    QRNBRIDGE_SIM_FAULT_TRANSFER_ERROR = 6,  // any transfer: I/O error status
    QRNBRIDGE_SIM_FAULT_OPEN_ERROR = 7,      // open by serial fails
    QRNBRIDGE_SIM_FAULT_INIT_ERROR = 8,      // SPI master set-up fails
    QRNBRIDGE_SIM_FAULT_CLOSE_ERROR = 9,     // close reports an error (the handle goes anyway)
    QRNBRIDGE_SIM_FAULT_INFO_ERROR = 10,     // get_device_info of this device fails
    QRNBRIDGE_SIM_FAULT_LIST_ERROR = 11,     // list_devices fails (serial ignored)
};

typedef struct qrnbridge_sim_counters {
    uint32_t opens;         // successful opens
    uint32_t closes;        // close calls on its handles
    uint32_t open_handles;  // handles open right now
    uint32_t reboots;       // reboot commands (code 0x0050) taken
    uint32_t spi_configured;
    uint32_t spi_mode, spi_clock_divider, spi_cpha, spi_cpol, spi_slave_select;
} qrnbridge_sim_counters;

// Forgets every device, fault, reply and record.
void qrnbridge_sim_reset(void);
// `serial` as the bridge reports it (white space kept); devices are addressed by it with
// white space cut. Returns 0, or -1 when such a device exists already.
int qrnbridge_sim_add_device(const char* serial, const char* description, uint32_t location);
// Unplugs a device: gone from the list, and its open handles fail. 0 or -1 (unknown).
int qrnbridge_sim_remove_device(const char* serial);
// Replaces the list by a named variant: "empty", "one", "two", "mixed". 0 or -1.
int qrnbridge_sim_load_preset(const char* name);
// Fixed answer payload for a command code (otherwise settings echo their payload and a
// query answers what the setting of the same code without 0x1000 stored, else zeros).
int qrnbridge_sim_set_reply(const char* serial, uint16_t code, const uint8_t* payload, size_t len);
int qrnbridge_sim_inject(const char* serial, int fault, int value, uint32_t count);
// A fault of kinds 1..6 on the next `count` exchanges of one command code only (the write
// frame with that code and the read request that follows it).
int qrnbridge_sim_inject_code(const char* serial, uint16_t code, int fault, int value,
                              uint32_t count);
// One-shot answers for a command code, taken in order before the fixed answer.
int qrnbridge_sim_queue_reply(const char* serial, uint16_t code, const uint8_t* payload,
                              size_t len);

// The converter module's preset bounds, kHz.
#define QRNBRIDGE_SIM_MODULE_CAP_MIN 5000000u
#define QRNBRIDGE_SIM_MODULE_CAP_MAX 20000000u
#define QRNBRIDGE_SIM_MODULE_RANGE_MIN 6000000u
#define QRNBRIDGE_SIM_MODULE_RANGE_MAX 18000000u
// Fills a device with a converter module's answers: type 23, the serial number (the
// bridge's with "-0952", NUL-padded to 16), HW 1.2, FW 3.1.0.0, the bounds above, a sound
// state, the frequency at the range's low bound and the internal reference without output.
int qrnbridge_sim_load_module(const char* serial);
// The state answers (all, system, PLO lock, reference lock); -15..15, a negative value sent
// as 16 - v.
int qrnbridge_sim_module_status(const char* serial, int system, int plo_lock, int ref_lock);
int qrnbridge_sim_counters_get(const char* serial, qrnbridge_sim_counters* out);
// Every transfer of the device in order. Returns the number, or -1 for an unknown device.
long qrnbridge_sim_transfer_count(const char* serial);
// One recorded transfer: what was sent and what came back (empty after an error status).
// Lengths are always stored; bytes up to the capacities. 0 or -1.
int qrnbridge_sim_transfer_get(const char* serial, size_t index, uint8_t* tx, size_t tx_cap,
                               size_t* tx_len, uint8_t* rx, size_t rx_cap, size_t* rx_len);
int qrnbridge_sim_clear_transfers(const char* serial);

#ifdef __cplusplus
}
#endif
