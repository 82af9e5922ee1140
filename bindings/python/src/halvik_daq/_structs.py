"""ctypes mirrors of the C records of halvik_daq.h.

The field names and order are those of the header; the layout tests compile a
small C program against the header and compare every size and offset.
"""

import ctypes

PORT_TEXT_SIZE = 128
USB_SERIAL_TEXT_SIZE = 64
RESOURCE_TEXT_SIZE = 128
IDENTITY_TEXT_SIZE = 32
UNIT_TEXT_SIZE = 16
TEDS_DATE_TEXT_SIZE = 16
TEDS_NAME_TEXT_SIZE = 48


class HalvikDaqDeviceEntry(ctypes.Structure):
    _fields_ = [
        ("port", ctypes.c_char * PORT_TEXT_SIZE),
        ("usb_serial", ctypes.c_char * USB_SERIAL_TEXT_SIZE),
    ]


class HalvikDaqDeviceInfo(ctypes.Structure):
    _fields_ = [
        ("resource", ctypes.c_char * RESOURCE_TEXT_SIZE),
        ("model", ctypes.c_char * IDENTITY_TEXT_SIZE),
        ("vendor", ctypes.c_char * IDENTITY_TEXT_SIZE),
        ("serial", ctypes.c_char * IDENTITY_TEXT_SIZE),
        ("unit", ctypes.c_char * UNIT_TEXT_SIZE),
        ("firmware_major", ctypes.c_uint8),
        ("firmware_minor", ctypes.c_uint8),
        ("firmware_patch", ctypes.c_uint8),
        ("simulated", ctypes.c_uint8),
        ("streaming", ctypes.c_uint8),
        ("teds_present", ctypes.c_uint8),
        ("portable_calibration_stored", ctypes.c_uint8),
        ("excitation_preheat_supported", ctypes.c_uint8),
        ("excitation_preheat_enabled", ctypes.c_uint8),
        ("active_scaling", ctypes.c_uint8),
        ("gain", ctypes.c_uint16),
        ("reserved", ctypes.c_uint8 * 4),
        ("sample_rate_hz", ctypes.c_double),
        ("tare_offset", ctypes.c_double),
    ]


class HalvikDaqSensorConfig(ctypes.Structure):
    _fields_ = [
        ("configured", ctypes.c_uint8),
        ("unit_code", ctypes.c_uint8),
        ("sensor_type", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8),
        ("serial_number", ctypes.c_uint32),
        ("sensitivity", ctypes.c_double),
        ("range", ctypes.c_double),
    ]


class HalvikDaqSample(ctypes.Structure):
    _fields_ = [
        ("time_s", ctypes.c_double),
        ("value", ctypes.c_double),
        ("raw", ctypes.c_int32),
        ("flags", ctypes.c_uint32),
    ]


class HalvikDaqStats(ctypes.Structure):
    _fields_ = [
        ("samples_received", ctypes.c_uint64),
        ("samples_dropped", ctypes.c_uint64),
        ("samples_invalid", ctypes.c_uint64),
        ("buffered", ctypes.c_uint32),
        ("buffer_capacity", ctypes.c_uint32),
    ]


class HalvikDaqTedsInfo(ctypes.Structure):
    _fields_ = [
        ("valid", ctypes.c_uint8),
        ("result", ctypes.c_uint8),
        ("template_id", ctypes.c_uint8),
        ("unit_code", ctypes.c_uint8),
        ("bridge_type", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 3),
        ("manufacturer_id", ctypes.c_uint16),
        ("model_number", ctypes.c_uint16),
        ("serial_number", ctypes.c_uint32),
        ("range", ctypes.c_double),
        ("sensitivity", ctypes.c_double),
        ("impedance", ctypes.c_double),
        ("excitation_nominal", ctypes.c_double),
        ("unit_symbol", ctypes.c_char * UNIT_TEXT_SIZE),
        ("calibration_date", ctypes.c_char * TEDS_DATE_TEXT_SIZE),
        ("manufacturer", ctypes.c_char * TEDS_NAME_TEXT_SIZE),
        ("model", ctypes.c_char * TEDS_NAME_TEXT_SIZE),
    ]


# Every record of the binary interface, by its C name.
RECORDS = {
    cls.__name__: cls
    for cls in (
        HalvikDaqDeviceEntry,
        HalvikDaqDeviceInfo,
        HalvikDaqSensorConfig,
        HalvikDaqSample,
        HalvikDaqStats,
        HalvikDaqTedsInfo,
    )
}


def text(field: "ctypes.Array[ctypes.c_char]") -> str:
    """Decodes a NUL-terminated char[] field as UTF-8.

    The library truncates texts to the field width, which can cut a
    multi-byte character; the broken tail is replaced rather than raising.
    """
    return bytes(field).split(b"\0", 1)[0].decode("utf-8", errors="replace")
