#!/usr/bin/env bash
# Creates, in the PostgreSQL database behind FerretDB, the GIN index on one field of a collection:
#   CREATE INDEX ... ON <schema>.<table> USING gin ((_jsonb->'<field>') jsonb_path_ops) WITH (fastupdate = off)
# FerretDB keeps each MongoDB database as a schema and each collection as a table named in the
# schema's _ferretdb_database_metadata; it answers a find or update by a field with
# "_jsonb->'field' @> value", which such an index serves. Its own createIndexes is accepted but not
# used for that. A production MongoDB needs none of this: an ordinary index on the field does it.
#
# usage: pg_index.sh [--mongo MONGO_URI] PG_URL DATABASE [COLLECTION FIELD]...
#   PG_URL     the PostgreSQL URL FerretDB uses (scripts/stack.sh prints it as pg_url=)
#   DATABASE   the MongoDB database name
#   pairs      default: the collections the service looks up by a field:
#              agent_info agent_id, peer_upgrade task_id, device_registration device_id
#   --mongo    create a collection that does not exist yet through FerretDB at MONGO_URI first
#              (python3 with pymongo); without it a missing collection is skipped with a note.
# fastupdate off: with PostgreSQL's default every new entry goes to the index's pending list, which
# each look-up then reads whole until a vacuum or the 4 MB limit merges it; after a few thousand
# updates a look-up by agent_id costs milliseconds instead of microseconds. An index made before
# is switched over and its pending list merged. Idempotent; each index is followed by an ANALYZE
# of its table.
set -euo pipefail

mongo=""
if [ "${1:-}" = "--mongo" ]; then mongo=$2; shift 2; fi
if [ $# -lt 2 ] || [ $(($# % 2)) -ne 0 ]; then sed -n '2,20p' "$0" >&2; exit 2; fi
pg=$1 db=$2
shift 2
[ $# -gt 0 ] || set -- agent_info agent_id peer_upgrade task_id device_registration device_id

say() { printf 'pg_index: %s\n' "$*" >&2; }

# shellcheck source=scripts/stack.sh
source "$(cd "$(dirname "$0")" && pwd)/stack.sh"
psql="$(stack_pg_bin)/psql"

# The table FerretDB keeps for the collection; empty when there is none (or no such schema).
table_of() {
  "$psql" -X -q -At -v ON_ERROR_STOP=1 -v schema="$db" -v coll="$1" "$pg" 2>/dev/null <<'SQL' || true
SELECT _jsonb->>'table' FROM :"schema"._ferretdb_database_metadata WHERE _jsonb->>'_id' = :'coll'
SQL
}

# Creates the named collections through FerretDB (one client for all of them).
create_collections() {
  python3 - "$mongo" "$db" "$@" <<'PY'
import sys
import pymongo
from pymongo.errors import CollectionInvalid
uri, db, colls = sys.argv[1], sys.argv[2], sys.argv[3:]
client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
for coll in colls:
    try:
        client[db].create_collection(coll)
    except CollectionInvalid:
        pass  # created meanwhile
PY
}

if [ -n "$mongo" ]; then
  missing=()
  for ((i = 1; i < $#; i += 2)); do
    [ -n "$(table_of "${!i}")" ] || missing+=("${!i}")
  done
  [ ${#missing[@]} -eq 0 ] || create_collections "${missing[@]}"
fi

while [ $# -gt 0 ]; do
  coll=$1 field=$2
  shift 2
  table=$(table_of "$coll")
  if [ -z "$table" ]; then
    say "no collection $db.$coll yet, no index on $field"
    continue
  fi
  # Index names stay within PostgreSQL's 63 bytes and apart for long table or field names.
  "$psql" -X -q -v ON_ERROR_STOP=1 -v schema="$db" -v tab="$table" -v field="$field" "$pg" <<'SQL' >/dev/null
SET client_min_messages = warning;
SELECT format('CREATE INDEX IF NOT EXISTS %I ON %I.%I USING gin ((_jsonb->%L) jsonb_path_ops) WITH (fastupdate = off)',
              name, :'schema', :'tab', :'field'),
       format('ALTER INDEX %I.%I SET (fastupdate = off)', :'schema', name),
       format('SELECT gin_clean_pending_list(%L::regclass)', format('%I.%I', :'schema', name)),
       format('ANALYZE %I.%I', :'schema', :'tab')
  FROM (SELECT left(:'tab', 36) || '_' || left(:'field', 12) || '_' || left(md5(:'tab' || '.' || :'field'), 8) || '_gin' AS name) n
\gexec
SQL
done
