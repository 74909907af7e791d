// Reading a configuration store region: parse into lists, look up, copy out.
#pragma once
#include "ConfigStore.h"

struct STORE_LIST_LINK {
  STORE_LIST_LINK *ForwardLink;
  STORE_LIST_LINK *BackLink;
};

// One live record: the links, then the address of its copy in pool memory.
struct STORE_LIST_NODE {
  STORE_LIST_LINK Link;
  VOID *Record;
};

// An open store. Each list is circular and doubly linked through its head;
// an empty list is a head that links to itself.
struct CONFIG_STORE {
  UINT32 Base;
  UINT32 Size;
  STORE_LIST_LINK GuidList;
  STORE_LIST_LINK NameList;
  STORE_LIST_LINK ValueList;
};

static_assert(OFFSET_OF(STORE_LIST_NODE, Record) == 2 * sizeof(VOID *), "node: links, then the record");
static_assert(OFFSET_OF(CONFIG_STORE, GuidList) == 8, "store: base and size first");

EFI_STATUS OpenConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE **Store);
EFI_STATUS ParseConfigStore(UINT32 Base, UINT32 Size, CONFIG_STORE *Store);
EFI_STATUS FindConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value);
EFI_STATUS ReadConfigValue(CONFIG_STORE *Store, CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *DataSize,
                           VOID *Data);
EFI_STATUS CloseConfigStore(CONFIG_STORE *Store);
UINT32 ValueRecordSize(CONST VOID *Record);
