// SPDX-License-Identifier: BSD-2-Clause
// config/fields.h — the field tables of the configuration records: for every record its JSON keys, member
// addresses and value kinds, in written order. The decoder and the writer both walk these tables.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/model.h"

namespace ferrygate::fields {

enum class Kind { text, integer, flag, record, textList, recordList };

struct Table;

// Type-erased access to a List<T> member.
struct ListAccess {
  bool (*present)(const void* list);
  size_t (*size)(const void* list);
  const void* (*at)(const void* list, size_t index);
  void* (*mutableAt)(void* list, size_t index);
  void (*setAbsent)(void* list);
  void (*makePresent)(void* list);  // keeps the elements of a present list
  void* (*append)(void* list);      // a new default element at the end
  void (*truncate)(void* list, size_t size);
};

struct Field {
  std::string_view key;
  Kind kind;
  void* (*locate)(void* record);
  const void* (*view)(const void* record);
  const Table* element = nullptr;    // Record: its table; RecordList: the element's table
  const ListAccess* list = nullptr;  // TextList and RecordList
  // Keys beyond the basic configuration are written only when set, so a configuration without them is
  // written exactly as before they existed.
  bool writtenOnlyWhenSet = false;
};

struct Table {
  std::string_view name;  // the record's name, for decoding errors
  std::vector<Field> fields;
};

// The tables of the two top-level records; nested tables are reached through Field::element.
const Table& configTable();
const Table& fileConfigTable();

}  // namespace ferrygate::fields
