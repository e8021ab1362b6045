/* Instructions executed between calls of one marker function, for qemu's
 * user-mode emulator: frame_counts.py loads it into qemu-aarch64 to count the
 * aarch64 instructions of each frame of the counting driver.
 *
 *   qemu-aarch64 -plugin ./insn_count_plugin.so,mark=SYMBOL,out=FILE PROGRAM ...
 *
 * Every translated block adds its instruction count to one counter when it
 * runs. Each time the first instruction of the function SYMBOL runs, the
 * counter's value is written to FILE as one decimal line; the differences of
 * consecutive lines are the instructions between two calls. The emulated
 * program must be single-threaded (the counter is not atomic).
 *
 * With band=TEXT added, each time the first instruction of a function whose
 * symbol holds TEXT runs, a line "b COUNT" is written as well: the boundaries
 * of the bands of a frame.
 *
 * With symbols=1 added, FILE ends with a line "COUNT SYMBOL" for each function
 * (by the symbol of each block's first instruction) after the marks.
 *
 * Built against the plugin API header of the installed qemu's source package.
 */
#include <qemu-plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t executed;
static char mark_symbol[256];
static uint64_t mark_address;
static int have_mark_address;
static char band_text[256];
static FILE* out;

/* With symbols=1: the instructions of each function, by the symbol of each
 * block's first instruction, written to FILE at the end. */
#define MAX_SYMBOLS 4096
static int by_symbol;
static const char* symbol_names[MAX_SYMBOLS];
static uint64_t symbol_counts[MAX_SYMBOLS];
static size_t symbol_count;

static uint64_t* symbol_counter(const char* name) {
    if (name == NULL)
        name = "?";
    for (size_t i = 0; i < symbol_count; ++i)
        if (strcmp(symbol_names[i], name) == 0)
            return &symbol_counts[i];
    if (symbol_count == MAX_SYMBOLS)
        return &symbol_counts[MAX_SYMBOLS - 1];
    symbol_names[symbol_count] = strdup(name);
    return &symbol_counts[symbol_count++];
}

static void on_mark(unsigned int vcpu, void* data) {
    (void)vcpu;
    (void)data;
    fprintf(out, "%llu\n", (unsigned long long)executed);
}

static void on_band(unsigned int vcpu, void* data) {
    (void)vcpu;
    (void)data;
    fprintf(out, "b %llu\n", (unsigned long long)executed);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
    /* The function's entry is the first of its instructions ever translated
     * (it is reached by a call), and every block holding it starts there. */
    struct qemu_plugin_insn* first = qemu_plugin_tb_get_insn(tb, 0);
    const uint64_t at = qemu_plugin_insn_vaddr(first);
    if (by_symbol)
        qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64,
                                                 symbol_counter(qemu_plugin_insn_symbol(first)), n);
    /* A band function's entry: as for the mark below. */
    const char* name = qemu_plugin_insn_symbol(first);
    if (band_text[0] != '\0' && name != NULL && strstr(name, band_text) != NULL) {
        static uint64_t band_address;
        if (band_address == 0)
            band_address = at;
        if (at == band_address)
            qemu_plugin_register_vcpu_insn_exec_cb(first, on_band, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    if (have_mark_address) {
        if (at == mark_address)
            qemu_plugin_register_vcpu_insn_exec_cb(first, on_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
        return;
    }
    const char* symbol = qemu_plugin_insn_symbol(first);
    if (symbol != NULL && strcmp(symbol, mark_symbol) == 0) {
        mark_address = at;
        have_mark_address = 1;
        qemu_plugin_register_vcpu_insn_exec_cb(first, on_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
}

static void on_end(qemu_plugin_id_t id, void* data) {
    (void)id;
    (void)data;
    for (size_t i = 0; by_symbol && i < symbol_count; ++i)
        fprintf(out, "%llu %s\n", (unsigned long long)symbol_counts[i], symbol_names[i]);
    fclose(out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                           char** argv) {
    (void)info;
    const char* path = NULL;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "mark=", 5) == 0 && strlen(argv[i] + 5) < sizeof mark_symbol)
            strcpy(mark_symbol, argv[i] + 5);
        else if (strncmp(argv[i], "band=", 5) == 0 && strlen(argv[i] + 5) < sizeof band_text)
            strcpy(band_text, argv[i] + 5);
        else if (strcmp(argv[i], "symbols=1") == 0)
            by_symbol = 1;
        else if (strncmp(argv[i], "out=", 4) == 0)
            path = argv[i] + 4;
        else {
            fprintf(stderr, "insn_count_plugin: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    if (mark_symbol[0] == '\0' || path == NULL) {
        fprintf(stderr, "insn_count_plugin: needs mark=SYMBOL,out=FILE\n");
        return -1;
    }
    out = fopen(path, "w");
    if (out == NULL) {
        perror(path);
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_end, NULL);
    return 0;
}
