/* A driver library whose one entry point answers differently under its plain
 * and its "sim_" name, so a test can tell which name a loader resolved. */

#define PREFIX_DRIVER_EXPORT __attribute__((visibility("default")))

PREFIX_DRIVER_EXPORT int vsa_init(void) { return 101; }
PREFIX_DRIVER_EXPORT int sim_vsa_init(void) { return 202; }
