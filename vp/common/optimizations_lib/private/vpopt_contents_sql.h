// The index's SQL texts, each built with sqlite3_mprintf from a fixed format
// and the index's own table, column and parameter names: nothing from
// outside ever becomes SQL text. Defined in contents_sql.cpp.
#pragma once

#include "vpopt/vpopt_pool_contents.h"

namespace VP_OPT::sql {

inline constexpr char kDirTable[] = "Directories";
inline constexpr char kFileTable[] = "Files";
inline constexpr char kID[] = "ID";
inline constexpr char kParentDirID[] = "ParentDirID";
inline constexpr char kName[] = "Name";
inline constexpr char kSize[] = "Size";
inline constexpr char kModTime[] = "ModTime";
inline constexpr char kSourceVolume[] = "SourceVolume";
inline constexpr char kCurrentVolume[] = "CurrentVolume";
inline constexpr char kTypeID[] = "TypeID";
inline constexpr char kStatus[] = "Status";
inline constexpr char kMovedByPolicy[] = "MovedByPolicy";
inline constexpr char kFileParentDirIndex[] = "FileParentDirIndex";
// Folder lookups by parent would scan every folder row without it.
inline constexpr char kDirParentDirIndex[] = "DirParentDirIndex";

inline constexpr char kParamID[] = "@ID";
inline constexpr char kParamParentID[] = "@ParendID";
inline constexpr char kParamName[] = "@Name";
inline constexpr char kParamSize[] = "@Size";
inline constexpr char kParamModTime[] = "@ModTime";
inline constexpr char kParamSrcVolume[] = "@SrcVolume";
inline constexpr char kParamCurrVolume[] = "@CurrVolume";
inline constexpr char kParamTypeID[] = "@TypeID";
inline constexpr char kParamStatus[] = "@Status";
inline constexpr char kParamPolicy[] = "@Policy";

// Texts from sqlite3_mprintf (free with sqlite3_free); null when memory ran out.
char* CreateDirTable();
char* CreateFileTable();
char* CreateFileParentIndex();
char* CreateDirParentIndex();
char* DropIndex(const char* index_name);
char* MarkScheduledForSourceAsMoved();
char* StatementText(PoolContents::Statement statement);

} // namespace VP_OPT::sql
