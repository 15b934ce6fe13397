#!/bin/sh
# A stdio MCP server that fails before it answers, after a long complaint
# on its error output.
i=0
while [ $i -lt 40 ]; do
  echo "config line $i could not be understood" >&2
  i=$((i + 1))
done
echo "fatal: no API key" >&2
exit 3
