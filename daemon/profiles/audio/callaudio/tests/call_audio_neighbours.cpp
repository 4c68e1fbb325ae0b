/*
 * Supplies the globals and C functions that the call-audio layers link against; most getters
 * answer from the one shared g_neighbours object, so a test changes what those layers see by
 * storing into its atomics.
 */
#include "call_audio_neighbours.h"

#include "hfp_api.h"
#include "hu_commands.h"
#include "startup.h"

CallAudioNeighbours g_neighbours;

int32_t g_trelk_aecdelay = 0;
uint8_t hfp_mic_muted = 0;
uint8_t hfp_link_supervision = 0;

extern "C" uint8_t get_btdebug(void) { return g_neighbours.btdebug; }
extern "C" uint8_t hfp_IsTalking(void) { return g_neighbours.talking; }
extern "C" uint8_t getHfpAudio_state(void) { return g_neighbours.audio_on; }
extern "C" uint8_t hfp_call_another(void) { return g_neighbours.call_another; }

// Of the configuration's neighbours, unused here.
uint8_t a2dp_mute_state = 0;
extern "C" uint8_t get_a2dpmute(void) { return 0; }
extern "C" void set_btdebug(uint8_t value) { g_neighbours.btdebug = value; }
