# Sourced by the scripts that print how long each of their steps took.
# They set step_prefix to their own name first.

# Seconds since a moment taken from EPOCHREALTIME, to a tenth.
since() {
  local tenths=$(((${EPOCHREALTIME/[.,]/} - ${1/[.,]/}) / 100000))
  echo "$((tenths / 10)).$((tenths % 10)) s"
}

# step NAME COMMAND...: runs COMMAND, then prints "PREFIX: NAME: TIME".
step() {
  local name=$1 start=$EPOCHREALTIME
  shift
  "$@"
  echo "$step_prefix: $name: $(since "$start")"
}
