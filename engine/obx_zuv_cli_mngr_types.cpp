/*
 * Turns a link state's number into its enumerator's spelling through a constant table lookup.
 */
#include "engine/obx_zuv_cli_mngr_types.h"

const char* LinkStateName(uint8_t state) {
  // Indexed by state value, so the order must follow TZUVLinkState; a name left out at the end
  // would compile and leave a null pointer.
  static const char* const kNames[kLinkStateCount] = {"LINK_NONE",
                                                      "LINK_DISCONNECTED",
                                                      "LINK_DISCONNECTING",
                                                      "LINK_PASSWORD_WAIT",
                                                      "LINK_LOGIN",
                                                      "LINK_IDLE",
                                                      "LINK_TX",
                                                      "LINK_TX_ENDING",
                                                      "LINK_TX_REQUEST",
                                                      "LINK_RX_DRAINING",
                                                      "LINK_RX"};
  // The state is unsigned, so one upper bound suffices: 10 gives LINK_RX, 11 the empty string.
  return state < kLinkStateCount ? kNames[state] : "";
}
