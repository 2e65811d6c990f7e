// Names of the classification numbers that exhibitions carry. The number is what is stored;
// 0 lists every classification.
export const CLASSIFICATIONS = [
  { value: 1, label: '书画' },
  { value: 2, label: '油画' },
  { value: 3, label: '雕塑' },
  { value: 4, label: '摄影' },
  { value: 5, label: '数字艺术' },
  { value: 6, label: '工艺' },
  { value: 7, label: '综合' },
];

export function classificationLabel(value) {
  return CLASSIFICATIONS.find((c) => c.value === Number(value))?.label ?? `分类 ${value}`;
}
