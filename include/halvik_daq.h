/**
 * @file halvik_daq.h
 * @brief C interface of the HALVIK VX3600 data-acquisition SDK.
 *
 * Usable from C99 and C++ (C++11 or later). Every record below has a fixed
 * little-endian layout that is checked at compile time; the layouts, names
 * and values of this header are the library's binary interface (version
 * HALVIK_DAQ_ABI_VERSION).
 *
 * General rules
 * -------------
 * - Every function that can fail returns a HalvikDaqStatus: 0 on success, a
 *   negative code on failure. On failure, halvik_daq_last_error() on the same
 *   thread returns a UTF-8 text that says why (device messages are Chinese,
 *   messages of this interface English). Each call clears that text on entry,
 *   except halvik_daq_sdk_version, halvik_daq_abi_version,
 *   halvik_daq_last_error, halvik_daq_unit_symbol and halvik_daq_close.
 * - The error text is per thread: a failure on one thread never changes the
 *   text another thread reads.
 * - Any thread may call any function at any time. Calls on one handle from
 *   several threads are serialised by the session: configuration and control
 *   calls wait for each other; the buffer calls (read, read_arrays,
 *   read_latest, get_stats, get_scaling_mode, set_tare_offset, clear_tare)
 *   only wait for the short moments in which the background reader stores a
 *   batch, so a long read never blocks configuration on another thread.
 *   The one exception is halvik_daq_close, which must not run at the same
 *   time as any other call on the same handle.
 * - A handle is valid from the successful return of halvik_daq_open or
 *   halvik_daq_open_simulator until it is passed to halvik_daq_close. The
 *   library keeps no table of live handles: using a closed handle is
 *   undefined behaviour, not an error it can report.
 * - Required output pointers that are NULL give HALVIK_DAQ_ERROR_INVALID_ARGUMENT
 *   with the text "\<parameter\> must not be NULL". A NULL or unusable handle
 *   gives HALVIK_DAQ_ERROR_INVALID_ARGUMENT with "Invalid or null
 *   HalvikDaqHandle"; the handle is checked before the output pointers.
 * - Records the library fills are zeroed first; their texts are NUL-terminated
 *   UTF-8, truncated to the field width minus one byte.
 * - Strings returned as const char* belong to the library; never free them.
 * - Sample values are in the unit reported by HalvikDaqDeviceInfo.unit; times
 *   are seconds since the start of acquisition.
 *
 * What a failure status says, and how to tell cases apart
 * -------------------------------------------------------
 * - HALVIK_DAQ_ERROR_BUSY is every failure of the serial port, not only a port
 *   that another program holds: also a port that does not exist, one the user
 *   may not open, and one that vanished (instrument unplugged) during the
 *   session. Their texts all end in the advice to check the connection and to
 *   close other programs that use the port; the system error number in the text
 *   tells the cases apart: "（系统错误 N；…）" on Linux, with N the errno (2 no
 *   such port, 13 no permission, 16 or 11 held by another program, 5 the device
 *   went away), and "（Windows 错误 N；…）" on Windows, with N from GetLastError
 *   (2 no such port, 5 access denied or held by another program).
 * - HALVIK_DAQ_ERROR_IO is a failure of the instrument or of the protocol. A
 *   command the instrument refused is IO whatever its refusal code, the
 *   instrument's own "busy" code included; the text is
 *   "VX3600 拒绝命令 <opcode>，错误码 <code>" with both numbers in decimal. An
 *   acquisition that received nothing for 5 s ("VX3600 连续 5 秒未收到有效采样"),
 *   lost, repeated or reordered frames and a stream that lost its alignment are
 *   IO as well.
 * - HALVIK_DAQ_ERROR_TIMEOUT: the instrument did not answer a command within 2 s
 *   ("VX3600 应答超时，请检查 USB 连接或设备是否被占用"), or a wait of the
 *   library ended without what it waited for (halvik_daq_read_latest,
 *   halvik_daq_tare).
 * - HALVIK_DAQ_ERROR_INVALID_ARGUMENT also reports a reply or sample frame the
 *   library could not decode (for example "Unexpected response shape" or
 *   "Invalid VX3600 sample count"), and an argument the instrument's driver
 *   refuses; HALVIK_DAQ_ERROR_INVALID_STATE also reports an operation the
 *   driver does not allow in the instrument's present state. Both carry the
 *   driver's text.
 * "Device statuses" below means these failures of a call that talks to the
 * instrument: BUSY, IO and TIMEOUT, and INVALID_ARGUMENT or INVALID_STATE with
 * the driver's text. On a simulator session they do not occur.
 */
#ifndef HALVIK_DAQ_H
#define HALVIK_DAQ_H

#include <stddef.h>
#include <stdint.h>

/** @defgroup declaration_macros Macros of the declarations
 *  @{ */

/** Export macro: HALVIK_DAQ_BUILDING is defined only while the library itself
 * is compiled. */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(HALVIK_DAQ_BUILDING)
#    define HALVIK_DAQ_API __declspec(dllexport)
#  else
#    define HALVIK_DAQ_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define HALVIK_DAQ_API __attribute__((visibility("default")))
#else
#  define HALVIK_DAQ_API
#endif

/** Calling convention: the exported functions use the C convention (cdecl)
 * on 32-bit Windows whatever the caller's compiler default (/Gz, /Gr), so
 * that foreign-function interfaces can bind them as "cdecl". Elsewhere the
 * platform's only C convention applies and the macro is empty. */
#if defined(_WIN32) && !defined(_WIN64)
#  define HALVIK_DAQ_CALL __cdecl
#else
#  define HALVIK_DAQ_CALL
#endif

/** Compile-time check usable at file scope in C99 (GCC/Clang), C11 and C++11. */
#if defined(__cplusplus)
#  define HALVIK_DAQ_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define HALVIK_DAQ_STATIC_ASSERT(cond, name) _Static_assert(cond, #name)
#elif defined(__GNUC__) || defined(__clang__)
#  define HALVIK_DAQ_STATIC_ASSERT(cond, name) __extension__ _Static_assert(cond, #name)
#else
#  define HALVIK_DAQ_STATIC_ASSERT(cond, name) \
     typedef char halvik_daq_static_assert_##name[(cond) ? 1 : -1]
#endif

/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/** @defgroup constants Constants
 *  @{ */
/* ------------------------------------------------------------------------ */

/* The SDK's versions, written only here: the build, the library and the Python package read
 * them from these two lines, which therefore carry no comment. */
/** The SDK's version, "MAJOR.MINOR.PATCH" (halvik_daq_sdk_version). */
#define HALVIK_DAQ_SDK_VERSION "1.0.1"
/** The binary interface's version (halvik_daq_abi_version). */
#define HALVIK_DAQ_ABI_VERSION 1u

/** Number of entries of the converter's rate table (halvik_daq_supported_rates). */
#define HALVIK_DAQ_SUPPORTED_RATE_COUNT 15u
/** Capacity of each session's sample buffer, in records. */
#define HALVIK_DAQ_BUFFER_CAPACITY 131072u

/** HalvikDaqSample.flags bits. Other bits of the instrument's block status
 * pass through unchanged. */
#define HALVIK_DAQ_FLAG_ALARM 0x01u         /**< instrument alarm; sample counts as invalid */
#define HALVIK_DAQ_FLAG_DISCONTINUITY 0x02u /**< samples were lost just before this one */
#define HALVIK_DAQ_FLAG_SIMULATED 0x04u     /**< set on every sample of the simulator */
#define HALVIK_DAQ_FLAG_OUT_OF_RANGE 0x08u  /**< input over range or outside the calibrated span */
#define HALVIK_DAQ_FLAG_NOT_FINITE 0x10u    /**< value is NaN or infinite; counts as invalid */

/** HalvikDaqDeviceInfo.active_scaling (the scaling in force; never 0). */
#define HALVIK_DAQ_ACTIVE_SCALING_NAMEPLATE 1u            /**< the nameplate's scale (or the simulator's own) */
#define HALVIK_DAQ_ACTIVE_SCALING_PORTABLE_CALIBRATION 2u /**< the instrument's stored portable calibration */
#define HALVIK_DAQ_ACTIVE_SCALING_RAW 3u                  /**< raw converter codes, unit "count" */

/** HalvikDaqTedsInfo.result when the session has no TEDS support. */
#define HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED 2u
/** HalvikDaqTedsInfo.bridge_type when no bridge template was decoded. */
#define HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE 255u

/** Unit code meaning "no unit". */
#define HALVIK_DAQ_NO_UNIT 255u

/* Text field widths, terminating NUL included. */
#define HALVIK_DAQ_PORT_TEXT_SIZE 128u       /**< width of HalvikDaqDeviceEntry.port, NUL included */
#define HALVIK_DAQ_USB_SERIAL_TEXT_SIZE 64u  /**< width of HalvikDaqDeviceEntry.usb_serial, NUL included */
#define HALVIK_DAQ_RESOURCE_TEXT_SIZE 128u   /**< width of HalvikDaqDeviceInfo.resource, NUL included */
#define HALVIK_DAQ_IDENTITY_TEXT_SIZE 32u    /**< width of HalvikDaqDeviceInfo.model, vendor and serial */
#define HALVIK_DAQ_UNIT_TEXT_SIZE 16u        /**< width of the unit texts, NUL included */
#define HALVIK_DAQ_TEDS_DATE_TEXT_SIZE 16u   /**< width of HalvikDaqTedsInfo.calibration_date */
#define HALVIK_DAQ_TEDS_NAME_TEXT_SIZE 48u   /**< width of HalvikDaqTedsInfo.manufacturer and model */

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup enumerations Enumerations
 *  @{ */
/* ------------------------------------------------------------------------ */

/** In C++ the enumerations get a fixed 32-bit underlying type, so that any value a
 * caller passes (for example an invalid scaling mode from another language) is a
 * valid value of the type and can be checked rather than being undefined. */
#if defined(__cplusplus)
#  define HALVIK_DAQ_ENUM(name) enum name : int32_t
#else
#  define HALVIK_DAQ_ENUM(name) enum name
#endif

/** Status of every fallible function (a signed 32-bit value). */
typedef HALVIK_DAQ_ENUM(HalvikDaqStatus) {
  /** Success. */
  HALVIK_DAQ_OK = 0,
  /** Null or invalid handle, null output pointer, value out of range, or an
   * argument the device or the library refuses. */
  HALVIK_DAQ_ERROR_INVALID_ARGUMENT = -1,
  /** No instrument on USB; no valid TEDS sensor. */
  HALVIK_DAQ_ERROR_NOT_FOUND = -2,
  /** Device, serial port or protocol failure. */
  HALVIK_DAQ_ERROR_IO = -3,
  /** A wait ran out, or the device did not answer in time. */
  HALVIK_DAQ_ERROR_TIMEOUT = -4,
  /** The port or device is in use. */
  HALVIK_DAQ_ERROR_BUSY = -5,
  /** Not allowed in the session's state (acquisition running or not running). */
  HALVIK_DAQ_ERROR_INVALID_STATE = -6,
  /** The instrument or session lacks the feature. */
  HALVIK_DAQ_ERROR_UNSUPPORTED = -7,
  /** A caller buffer was too small; what fitted was written. */
  HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL = -9,
  /** Unexpected internal failure. */
  HALVIK_DAQ_ERROR_UNKNOWN = -10
} HalvikDaqStatus;

/** Scaling the caller asks for (halvik_daq_set_scaling_mode). */
typedef HALVIK_DAQ_ENUM(HalvikDaqScalingMode) {
  /** The instrument's stored portable calibration when valid, else the
   * nameplate, else raw. */
  HALVIK_DAQ_SCALING_AUTO = 0,
  /** Nameplate scale; raw when the nameplate is missing or unusable. */
  HALVIK_DAQ_SCALING_NAMEPLATE = 1,
  /** The instrument's stored portable calibration; an error when unusable. */
  HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION = 2,
  /** Raw converter codes, unit "count". */
  HALVIK_DAQ_SCALING_RAW = 3
} HalvikDaqScalingMode;

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqStatus) == 4, HalvikDaqStatus_size);
HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqScalingMode) == 4, HalvikDaqScalingMode_size);

/** Opaque session handle. */
typedef struct HalvikDaqSession* HalvikDaqHandle;

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup records Records
 *  @{ */
/* ------------------------------------------------------------------------ */

/** One instrument found on USB (192 bytes). */
typedef struct HalvikDaqDeviceEntry {
  char port[128];      /**< serial port name, e.g. "COM3" or "/dev/ttyACM0" */
  char usb_serial[64]; /**< USB serial number text; empty when unknown */
} HalvikDaqDeviceEntry;

/** Identity and state of an open session (272 bytes). */
typedef struct HalvikDaqDeviceInfo {
  char resource[128]; /**< port name, or "simulator://vx3600" */
  char model[32];     /**< model name, e.g. "VX3600" */
  char vendor[32];    /**< vendor name */
  char serial[32];    /**< the instrument's device serial */
  char unit[16]; /**< unit text of the sample values */
  uint8_t firmware_major;               /**< firmware version, major part */
  uint8_t firmware_minor;               /**< firmware version, minor part */
  uint8_t firmware_patch;               /**< firmware version, patch part */
  uint8_t simulated;                    /**< 1 for a simulator session */
  uint8_t streaming;                    /**< 1 while acquisition runs without failure */
  uint8_t teds_present;                 /**< a TEDS memory is attached */
  uint8_t portable_calibration_stored;  /**< a portable calibration is stored */
  uint8_t excitation_preheat_supported; /**< the firmware can keep the excitation on between runs */
  uint8_t excitation_preheat_enabled;   /**< it is asked to (halvik_daq_set_excitation_preheat) */
  uint8_t active_scaling;               /**< HALVIK_DAQ_ACTIVE_SCALING_* */
  uint16_t gain;                        /**< PGA gain */
  uint8_t reserved[4];                  /**< zero */
  double sample_rate_hz; /**< the session's sample rate in hertz */
  double tare_offset;    /**< in the unit of the values */
} HalvikDaqDeviceInfo;

/** Sensor nameplate (24 bytes). */
typedef struct HalvikDaqSensorConfig {
  /** Read: 1 when a nameplate is available (else the whole record is zero).
   * Written: non-zero forces the nameplate to count as configured; zero lets
   * it count as configured when sensitivity != 0 and range > 0. */
  uint8_t configured;
  uint8_t unit_code;   /**< units catalogue code, see halvik_daq_unit_symbol */
  uint8_t sensor_type; /**< read only: 0 force, 1 acceleration, 2 displacement, 3 voltage */
  uint8_t reserved;    /**< zero */
  uint32_t serial_number; /**< sensor serial; 0 means none or not numeric */
  double sensitivity;     /**< mV/V */
  double range;           /**< full-scale range in the unit */
} HalvikDaqSensorConfig;

/** One sample (24 bytes). */
typedef struct HalvikDaqSample {
  double time_s;  /**< seconds since acquisition start */
  double value;   /**< engineering value minus the tare offset (raw minus tare when unscaled) */
  int32_t raw;    /**< raw reading, rounded to nearest */
  uint32_t flags; /**< HALVIK_DAQ_FLAG_* */
} HalvikDaqSample;

/** Acquisition counters (32 bytes). */
typedef struct HalvikDaqStats {
  uint64_t samples_received; /**< stored since the last start */
  uint64_t samples_dropped;  /**< overwritten because the buffer was full */
  uint64_t samples_invalid;  /**< with HALVIK_DAQ_FLAG_ALARM or HALVIK_DAQ_FLAG_NOT_FINITE */
  uint32_t buffered;         /**< waiting to be read */
  uint32_t buffer_capacity;  /**< HALVIK_DAQ_BUFFER_CAPACITY */
} HalvikDaqStats;

/** Summary of a sensor's IEEE 1451.4 TEDS (176 bytes). The fields from
 * unit_code to model are filled only when a valid bridge template (template
 * 33) was decoded; otherwise they are zero and bridge_type is 255. */
typedef struct HalvikDaqTedsInfo {
  uint8_t valid;       /**< 1 when a TEDS memory was read successfully */
  uint8_t result;      /**< 0 success; HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED without TEDS support */
  uint8_t template_id; /**< the TEDS template, 33 for a bridge sensor */
  uint8_t unit_code;   /**< units catalogue code of range, see halvik_daq_unit_symbol */
  uint8_t bridge_type; /**< HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE when no template */
  uint8_t reserved[3]; /**< zero */
  uint16_t manufacturer_id; /**< IEEE 1451.4 manufacturer id */
  uint16_t model_number;    /**< the manufacturer's model number */
  uint32_t serial_number;   /**< the sensor's serial number */
  double range;       /**< capacity in the unit */
  double sensitivity; /**< mV/V */
  double impedance;          /**< bridge impedance in ohm */
  double excitation_nominal; /**< nominal excitation in volts */
  char unit_symbol[16];      /**< symbol of unit_code, e.g. "N" */
  char calibration_date[16]; /**< "YYYY-MM-DD" */
  char manufacturer[48];     /**< manufacturer's name */
  char model[48];            /**< model name */
} HalvikDaqTedsInfo;

/* Layout checks: the records are the binary interface, any drift must fail
 * the build. */
HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqDeviceEntry) == 192, DeviceEntry_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceEntry, port) == 0, DeviceEntry_port);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceEntry, usb_serial) == 128, DeviceEntry_usb_serial);

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqDeviceInfo) == 272, DeviceInfo_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, resource) == 0, DeviceInfo_resource);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, model) == 128, DeviceInfo_model);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, vendor) == 160, DeviceInfo_vendor);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, serial) == 192, DeviceInfo_serial);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, unit) == 224, DeviceInfo_unit);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, firmware_major) == 240, DeviceInfo_firmware_major);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, firmware_minor) == 241, DeviceInfo_firmware_minor);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, firmware_patch) == 242, DeviceInfo_firmware_patch);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, simulated) == 243, DeviceInfo_simulated);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, streaming) == 244, DeviceInfo_streaming);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, teds_present) == 245, DeviceInfo_teds_present);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, portable_calibration_stored) == 246,
                         DeviceInfo_portable_calibration_stored);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, excitation_preheat_supported) == 247,
                         DeviceInfo_excitation_preheat_supported);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, excitation_preheat_enabled) == 248,
                         DeviceInfo_excitation_preheat_enabled);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, active_scaling) == 249, DeviceInfo_active_scaling);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, gain) == 250, DeviceInfo_gain);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, reserved) == 252, DeviceInfo_reserved);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, sample_rate_hz) == 256, DeviceInfo_sample_rate_hz);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqDeviceInfo, tare_offset) == 264, DeviceInfo_tare_offset);

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqSensorConfig) == 24, SensorConfig_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, configured) == 0, SensorConfig_configured);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, unit_code) == 1, SensorConfig_unit_code);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, sensor_type) == 2, SensorConfig_sensor_type);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, reserved) == 3, SensorConfig_reserved);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, serial_number) == 4, SensorConfig_serial_number);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, sensitivity) == 8, SensorConfig_sensitivity);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSensorConfig, range) == 16, SensorConfig_range);

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqSample) == 24, Sample_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSample, time_s) == 0, Sample_time_s);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSample, value) == 8, Sample_value);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSample, raw) == 16, Sample_raw);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqSample, flags) == 20, Sample_flags);

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqStats) == 32, Stats_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqStats, samples_received) == 0, Stats_samples_received);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqStats, samples_dropped) == 8, Stats_samples_dropped);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqStats, samples_invalid) == 16, Stats_samples_invalid);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqStats, buffered) == 24, Stats_buffered);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqStats, buffer_capacity) == 28, Stats_buffer_capacity);

HALVIK_DAQ_STATIC_ASSERT(sizeof(HalvikDaqTedsInfo) == 176, TedsInfo_size);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, valid) == 0, TedsInfo_valid);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, result) == 1, TedsInfo_result);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, template_id) == 2, TedsInfo_template_id);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, unit_code) == 3, TedsInfo_unit_code);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, bridge_type) == 4, TedsInfo_bridge_type);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, reserved) == 5, TedsInfo_reserved);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, manufacturer_id) == 8, TedsInfo_manufacturer_id);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, model_number) == 10, TedsInfo_model_number);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, serial_number) == 12, TedsInfo_serial_number);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, range) == 16, TedsInfo_range);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, sensitivity) == 24, TedsInfo_sensitivity);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, impedance) == 32, TedsInfo_impedance);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, excitation_nominal) == 40, TedsInfo_excitation_nominal);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, unit_symbol) == 48, TedsInfo_unit_symbol);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, calibration_date) == 64, TedsInfo_calibration_date);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, manufacturer) == 80, TedsInfo_manufacturer);
HALVIK_DAQ_STATIC_ASSERT(offsetof(HalvikDaqTedsInfo, model) == 128, TedsInfo_model);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup library Library
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Version text of the SDK, HALVIK_DAQ_SDK_VERSION. Never fails, never blocks; a constant
 * string owned by the library. */
HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_sdk_version(void);

/** Binary interface version, HALVIK_DAQ_ABI_VERSION (1). Compare it with the
 * macro to detect a header/library mismatch. Never fails, never blocks. */
HALVIK_DAQ_API uint32_t HALVIK_DAQ_CALL halvik_daq_abi_version(void);

/** The calling thread's last error text (UTF-8), never NULL; "" when the last
 * call on this thread succeeded. Owned by the library; valid until this
 * thread's next call into the library. Never blocks. */
HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_last_error(void);

/** Symbol of a unit code of the units catalogue (codes 0..58), e.g. 4 -> "N";
 * "" (never NULL) for a code without a unit. A constant string owned by the
 * library. Does not touch the last error; never blocks. */
HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_unit_symbol(uint8_t unit_code);

/** The converter's full table of nominal sample rates in hertz (15 entries,
 * ascending). Sets *out_count to 15. With out_rates NULL or capacity 0 it
 * only reports the count. Otherwise copies min(capacity, 15) rates.
 * Statuses: OK; INVALID_ARGUMENT (out_count NULL); BUFFER_TOO_SMALL when
 * capacity < 15 (the first capacity rates are written). Never blocks.
 * The rates a given session accepts: halvik_daq_get_supported_rates. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_supported_rates(double* out_rates, uint32_t capacity,
                                                                          uint32_t* out_count);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup discovery Discovery and opening
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Lists the instruments attached to USB. *out_count = the number found (not
 * limited by capacity); the first min(capacity, count) entries are written
 * when out_devices is not NULL. A too-small array is not an error: compare
 * *out_count with capacity. Statuses: OK; INVALID_ARGUMENT (out_count NULL);
 * BUSY when the system's device list cannot be read ("无法枚举 USB 设备" with
 * the system error number); UNKNOWN. Blocks while the operating system
 * enumerates devices (typically milliseconds). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_discover(HalvikDaqDeviceEntry* out_devices,
                                                                   uint32_t capacity, uint32_t* out_count);

/** Same list as text: one line per instrument, "<port>\t<usb serial>", lines
 * joined by "\n", no trailing newline; "" when none. *out_count = number of
 * instruments. When out_text is not NULL and capacity > 0, writes at most
 * capacity - 1 bytes and a NUL. Statuses: OK; INVALID_ARGUMENT (out_count
 * NULL); BUFFER_TOO_SMALL (text truncated, still NUL-terminated); BUSY (the
 * device list cannot be read, as for halvik_daq_discover); UNKNOWN. Blocks
 * like halvik_daq_discover. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_discover_ports(char* out_text, uint32_t capacity,
                                                                         uint32_t* out_count);

/** Opens an instrument and returns a new session in *out_handle (NULL on
 * failure). port: NULL or "" for the first instrument found; otherwise a
 * port name or USB serial text of a listed instrument, or a port name that
 * discovery did not list. Statuses: OK; INVALID_ARGUMENT (out_handle NULL,
 * or a reply that cannot be decoded); NOT_FOUND (no instrument found and no
 * port given); BUSY (any failure of the port: it does not exist, may not be
 * opened, is held by another program or session, or went away during the
 * handshake; see the system error number in the text); TIMEOUT (the
 * instrument does not answer); IO (the instrument refused a command, is not a
 * HALVIK VX3600, runs firmware the library does not support, is acquiring for
 * another session, or answered with a malformed portable calibration page);
 * UNKNOWN. An instrument whose stored portable calibration is damaged, or
 * whose record commit is pending or failed, opens all the same: the session
 * runs without it (portable_calibration_stored 0) and
 * HALVIK_DAQ_SCALING_PORTABLE_CALIBRATION reports why. Blocks for the
 * connection handshake (up to a few seconds). The caller owns the handle and
 * must pass it to halvik_daq_close. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_open(const char* port, HalvikDaqHandle* out_handle);

/** Opens a session on the built-in simulated instrument (no hardware needed);
 * every other function then behaves as with a real instrument. Statuses: OK;
 * INVALID_ARGUMENT (out_handle NULL); IO (out of memory); UNKNOWN. Does not
 * block. The caller owns the handle and must pass it to halvik_daq_close. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_open_simulator(HalvikDaqHandle* out_handle);

/** Ends a session: stops acquisition (joining the background reader), stops
 * the instrument and frees everything. NULL is ignored. Does not touch the
 * last error. Blocks until the reader thread has finished its current read
 * (bounded, typically well under a second). Must not run at the same time as
 * any other call on the same handle; the handle is invalid afterwards. To end
 * a session while other threads wait in calls on it, call halvik_daq_stop
 * first (it ends waiting reads and tares at once), then close once those
 * calls have returned. */
HALVIK_DAQ_API void HALVIK_DAQ_CALL halvik_daq_close(HalvikDaqHandle handle);

/** Fills *out_info with the instrument's identity and the session's state,
 * as last read; sends nothing to the instrument. Statuses: OK;
 * INVALID_ARGUMENT (handle, out_info NULL). Waits for running configuration
 * calls and tares on the same handle to finish; allowed while acquisition
 * runs. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_info(HalvikDaqHandle handle,
                                                                   HalvikDaqDeviceInfo* out_info);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup configuration Configuration
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Current sample rate in hertz. Statuses: OK; INVALID_ARGUMENT (handle,
 * out_rate_hz NULL). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_sample_rate(HalvikDaqHandle handle,
                                                                          double* out_rate_hz);

/** Sets the sample rate to the session's supported rate within 0.05 Hz of
 * rate_hz. Statuses: OK; INVALID_ARGUMENT (handle; not a positive finite
 * number, or no supported rate matches); INVALID_STATE (acquisition running);
 * device statuses. Blocks while the instrument is reconfigured
 * (up to a few seconds). A change of the scale in force clears the tare and
 * the buffered samples. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_sample_rate(HalvikDaqHandle handle, double rate_hz);

/** Rates this session accepts, in hertz, as halvik_daq_supported_rates does
 * for the converter's table: *out_count = number of rates; a NULL array or
 * capacity 0 is a size query. Statuses: OK; INVALID_ARGUMENT (handle,
 * out_count NULL); BUFFER_TOO_SMALL (first capacity rates written). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_supported_rates(HalvikDaqHandle handle,
                                                                              double* out_rates,
                                                                              uint32_t capacity,
                                                                              uint32_t* out_count);

/** *out_enabled = 1 when the bridge excitation is kept on between
 * acquisitions, else 0. Statuses: OK; INVALID_ARGUMENT (handle, out_enabled
 * NULL). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_excitation_preheat(HalvikDaqHandle handle,
                                                                                 int32_t* out_enabled);

/** Keeps the bridge excitation on between acquisitions (enabled != 0) so the
 * bridge stays thermally settled. Allowed while acquisition runs (the wish
 * then takes effect at the stop, without a word to the instrument now).
 * Statuses: OK (the simulator accepts it without effect); INVALID_ARGUMENT
 * (handle); UNSUPPORTED (instrument firmware lacks it, "Device firmware does
 * not support excitation preheat"); device statuses when the instrument is
 * idle and switches. May block while it switches (up to a few seconds). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_excitation_preheat(HalvikDaqHandle handle,
                                                                                 int32_t enabled);

/** The sensor nameplate in use (a TEDS nameplate applied with
 * halvik_daq_apply_teds takes precedence). The record is all zero when no
 * nameplate is configured. The simulator has none until one is set; its
 * nameplate scaling is then its own built-in scale (0.001 N per converter
 * code). Statuses: OK; INVALID_ARGUMENT (handle,
 * out_config NULL). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_sensor(HalvikDaqHandle handle,
                                                                     HalvikDaqSensorConfig* out_config);

/** Stores a sensor nameplate in the instrument and rescales; replaces a TEDS
 * nameplate applied earlier. The scaling mode is kept. Statuses: OK;
 * INVALID_ARGUMENT (handle, config NULL, nameplate refused);
 * INVALID_STATE (acquisition running); device statuses. Blocks while the
 * instrument stores it (up to a few seconds). A change of the scale in force
 * clears the tare and the buffered samples; when samples go unread that way,
 * the next stored sample carries HALVIK_DAQ_FLAG_DISCONTINUITY. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_sensor(HalvikDaqHandle handle,
                                                                     const HalvikDaqSensorConfig* config);

/** *out_mode = the scaling in force: NAMEPLATE, PORTABLE_CALIBRATION or RAW
 * (never AUTO, which resolves to one of them). Statuses: OK;
 * INVALID_ARGUMENT (handle, out_mode NULL). A buffer call. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_scaling_mode(HalvikDaqHandle handle,
                                                                           HalvikDaqScalingMode* out_mode);

/** Chooses how raw readings are scaled; allowed while acquisition runs (the
 * reader uses the new scale from its next batch on). Statuses: OK;
 * INVALID_ARGUMENT (handle, mode not one of the four values); INVALID_STATE
 * (PORTABLE_CALIBRATION without a usable stored calibration, with the reason:
 * none stored, firmware without support, conditions that differ, or why the
 * stored record could not be read, such as "Portable calibration commit is
 * pending" or "Invalid portable calibration schema"; the previous mode and
 * scale stay). Sends nothing to the instrument (its stored calibration was
 * read when the session opened); waits only for configuration calls and
 * tares in progress on the handle. A change of the scale in force clears the
 * tare and the buffered samples; when samples go unread that way, the next
 * stored sample carries HALVIK_DAQ_FLAG_DISCONTINUITY. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_scaling_mode(HalvikDaqHandle handle,
                                                                           HalvikDaqScalingMode mode);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup teds TEDS
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Reads the connected sensor's TEDS. A missing or unreadable TEDS is
 * reported in the record (valid 0, result), not as a status; so is a session
 * without TEDS support (result HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED). Statuses:
 * OK; INVALID_ARGUMENT (handle, out_teds NULL); INVALID_STATE (acquisition
 * running); device statuses. Blocks for the 1-Wire read (up to a few
 * seconds). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_teds(HalvikDaqHandle handle,
                                                                    HalvikDaqTedsInfo* out_teds);

/** Reads the sensor's TEDS and uses its nameplate for this session (it is not
 * stored in the instrument), switching to nameplate scaling. Statuses: OK;
 * INVALID_ARGUMENT (handle, nameplate refused); INVALID_STATE (acquisition
 * running); UNSUPPORTED (no TEDS support); NOT_FOUND (no valid bridge
 * TEDS); device statuses. Blocks like halvik_daq_read_teds. Buffered samples
 * are cleared as by halvik_daq_set_sensor. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_apply_teds(HalvikDaqHandle handle);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup acquisition Acquisition
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Starts acquisition and the session's background reader. Clears the
 * buffer and the counters; keeps the tare. Samples of the previous run that
 * nobody read are lost then, and the first sample of the new run carries
 * HALVIK_DAQ_FLAG_DISCONTINUITY. Starting a healthy running session does
 * nothing; starting after a reader failure restarts. Statuses: OK;
 * INVALID_ARGUMENT (handle); device statuses (IO when the instrument refuses
 * to start, e.g. "VX3600 拒绝命令 1，错误码 3", or reports its converter not
 * ready; TIMEOUT when it does not answer; BUSY when the port failed); IO
 * also when the reader thread cannot be created. Blocks while the instrument
 * starts (up to a few seconds). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_start(HalvikDaqHandle handle);

/** Stops acquisition; buffered samples stay readable. Succeeds when not
 * running, and after a failure of the instrument or the port (stopping is
 * best effort). Statuses: OK; INVALID_ARGUMENT (handle). Blocks until the
 * reader thread has finished its current read (bounded). Wakes waiting reads
 * on other threads, and ends a tare in progress on another thread at once
 * (that tare returns INVALID_STATE); it does not wait for the tare's window. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_stop(HalvikDaqHandle handle);

/** Acquisition counters. Statuses: OK; INVALID_ARGUMENT (handle, out_stats
 * NULL). A buffer call. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_get_stats(HalvikDaqHandle handle,
                                                                    HalvikDaqStats* out_stats);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup reading Reading samples (each sample is delivered once)
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Moves up to max_samples of the oldest buffered samples into out_samples,
 * oldest first; *out_count = number written. Waits up to timeout_ms
 * milliseconds for the first sample when the buffer is empty (0: no wait);
 * a time-out with no samples returns OK with *out_count 0. max_samples 0
 * returns OK at once. After a stop the remaining samples are still
 * delivered. Statuses: OK; INVALID_ARGUMENT (handle, out_count NULL,
 * out_samples NULL with max_samples > 0); INVALID_STATE (not running and
 * nothing buffered); the status and text of a failed background reader once
 * its samples are read, until the next start: BUSY when the port failed
 * (unplugged: "VX3600 串口读取失败（系统错误 5；…）" on Linux), IO for the
 * instrument's and the stream's faults (nothing received for 5 s, lost,
 * repeated or reordered frames, lost alignment, device clock going back),
 * INVALID_ARGUMENT for a sample frame that cannot be decoded, UNKNOWN for an
 * unexpected failure of the reader. A buffer call; halvik_daq_stop on another
 * thread ends the wait early. Several threads may read one handle; each gets
 * a disjoint share. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read(HalvikDaqHandle handle, HalvikDaqSample* out_samples,
                                                               uint32_t max_samples, uint32_t* out_count,
                                                               uint32_t timeout_ms);

/** As halvik_daq_read, scattering the fields into parallel arrays of
 * max_samples elements. Any array may be NULL and is then not written; the
 * samples are consumed all the same. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_arrays(HalvikDaqHandle handle, double* out_times,
                                                                      double* out_values, int32_t* out_raw,
                                                                      uint32_t* out_flags, uint32_t max_samples,
                                                                      uint32_t* out_count, uint32_t timeout_ms);

/** The newest buffered sample; the older ones are discarded and the buffer is
 * emptied. When older samples are discarded, the next stored sample carries
 * HALVIK_DAQ_FLAG_DISCONTINUITY, so another thread reading the handle sees
 * the gap. Waits up to timeout_ms for a sample. Statuses: OK;
 * INVALID_ARGUMENT (handle, out_sample NULL); TIMEOUT (no sample in time,
 * "Timed out waiting for latest sample"; *out_sample untouched);
 * INVALID_STATE and reader failures as for halvik_daq_read. A buffer call. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_read_latest(HalvikDaqHandle handle,
                                                                      HalvikDaqSample* out_sample,
                                                                      uint32_t timeout_ms);

/** @} */

/* ------------------------------------------------------------------------ */
/** @defgroup tare Tare
 *  @{ */
/* ------------------------------------------------------------------------ */

/** Zeroes the reading while acquisition runs. duration_s <= 0: the newest
 * valid value becomes the offset (waits up to 2 s for one). duration_s > 0:
 * the mean of the valid values arriving over min(duration_s, 10) seconds
 * (plus up to 2 s of grace when none arrive). Empties the buffer (the next
 * stored sample then carries HALVIK_DAQ_FLAG_DISCONTINUITY when samples went
 * unread). The offset is written to *out_offset when not NULL. Statuses: OK;
 * INVALID_ARGUMENT (handle, duration_s NaN); INVALID_STATE (not running, or
 * ended by halvik_daq_stop on another thread: "Tare cancelled because
 * acquisition is being stopped"); TIMEOUT (no valid
 * sample); the status of a failed background reader. A failed tare leaves
 * the offset as it was. Blocks up to 12 s, during which configuration calls
 * on the handle wait. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_tare(HalvikDaqHandle handle, double duration_s,
                                                               double* out_offset);

/** Sets the tare offset (in the unit of the values); buffered samples are
 * re-based to it. A sample whose tared value is then not finite (an offset
 * near the limits of a double) carries HALVIK_DAQ_FLAG_NOT_FINITE and counts
 * as invalid, as does any such sample stored later. Allowed whether or not
 * acquisition runs. Statuses: OK; INVALID_ARGUMENT (handle, offset not
 * finite). A buffer call. */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_set_tare_offset(HalvikDaqHandle handle, double offset);

/** halvik_daq_set_tare_offset(handle, 0.0). */
HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_clear_tare(HalvikDaqHandle handle);

/** @} */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HALVIK_DAQ_H */
