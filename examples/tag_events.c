/* A tiny host of libnetfeat: tags an event list with the detector's labels,
 * prints the tagged events and releases the result.
 *
 *   netfeat_tag_example                  tags a small built-in event list
 *   netfeat_tag_example EVENTS LABELS    tags the JSON arrays in two files
 */
#include <stdio.h>
#include <stdlib.h>

#include "netfeat.h"

static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        return NULL;
    }
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity);
    size_t n;
    while (text != NULL && (n = fread(text + size, 1, capacity - size - 1, f)) > 0) {
        size += n;
        if (capacity - size == 1) {
            char* bigger = realloc(text, capacity * 2);
            if (bigger == NULL)
                free(text);
            text = bigger;
            capacity *= 2;
        }
    }
    fclose(f);
    if (text != NULL)
        text[size] = '\0';
    return text;
}

int main(int argc, char** argv) {
    const char* builtin_events =
        "[{\"src_ip\":\"10.0.0.1\",\"flow\":{\"bytes_toserver\":320}},"
        "{\"src_ip\":\"10.0.0.2\",\"flow\":{\"bytes_toserver\":99000000}}]";
    const char* builtin_labels = "[1,-1]";
    char* events = NULL;
    char* labels = NULL;
    if (argc == 3) {
        events = read_file(argv[1]);
        labels = read_file(argv[2]);
        if (events == NULL || labels == NULL)
            return 1;
    } else if (argc != 1) {
        fprintf(stderr, "usage: %s [EVENTS.json LABELS.json]\n", argv[0]);
        return 1;
    }

    char* tagged = NULL;
    int status = tag_anomalies_json(events ? events : builtin_events,
                                    labels ? labels : builtin_labels, &tagged);
    if (status == NETFEAT_OK) {
        printf("%s\n", tagged);
        free_allocated(tagged);
    } else {
        fprintf(stderr, "tag_anomalies_json failed with status %d\n", status);
    }
    free(events);
    free(labels);
    return status;
}
