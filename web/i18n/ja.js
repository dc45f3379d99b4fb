// Not translated yet: every text falls back to English.
export default {};
