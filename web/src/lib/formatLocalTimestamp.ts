const two = (n: number) => String(n).padStart(2, "0");

/** Local wall-clock time as YYYY-MM-DDTHH:MM:SS, no fraction and no zone. */
export function toLocalTimestamp(date: Date): string {
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}` +
    `T${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}
