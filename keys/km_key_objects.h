/* In-memory key objects: one per loaded key blob. */
#ifndef KM_KEY_OBJECTS_H
#define KM_KEY_OBJECTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure the key-object list exists; 0 or -1. */
int km_key_objects_init(void);
/* Removes the key objects that no longer matter; run after every command. */
void km_key_objects_clean(void);

#ifdef __cplusplus
}
#endif

#endif /* KM_KEY_OBJECTS_H */
