// An ALSA PCM plugin in a shared object, the way a sound server's plugin
// reaches a board (libasound_module_pcm_NAME.so in alsa-lib's plugin
// directory, named by the configuration's "type"): the type "labfwd" plays
// through the loopback card's hw:0,0. A dynamic program loads it and plays; a
// static program must not load it.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

SND_PCM_PLUGIN_DEFINE_FUNC(labfwd) {
    (void)root;
    (void)conf;
    return snd_pcm_open(pcmp, "hw:0,0", stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(labfwd);
